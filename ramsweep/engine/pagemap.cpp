#include "ramsweep/engine/pagemap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/device_path.h"

namespace {
constexpr unsigned PAGE_SHIFT = 12;
constexpr uintptr_t PAGE_OFFSET_MASK = (uintptr_t{1} << PAGE_SHIFT) - 1;
constexpr uint64_t FRAME_MASK = (uint64_t{1} << 55) - 1;
constexpr uint64_t PAGE_PRESENT = uint64_t{1} << 63;
// No machine addresses more than 52 bits of physical memory; a larger frame
// would not even fit 64 bits once shifted.
constexpr uint64_t MAX_FRAME = (uint64_t{1} << (52 - PAGE_SHIFT)) - 1;
constexpr unsigned ENTRY_BYTES = 8;

int map_fd = -1;  // the open page map, -1 while it is closed
}  // namespace

void open_pagemap()
{
    if (map_fd >= 0) {
        printf("pagemap already open\n");
        return;
    }
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/pagemap", static_cast<int>(getpid()));
    map_fd = open(device_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (map_fd < 0)
        perror("Failed to open pagemap file");
}

void close_pagemap()
{
    if (map_fd < 0)
        return;
    close(map_fd);
    map_fd = -1;
}

uint64_t virt_to_phys(const void* address)
{
    const uintptr_t virt = reinterpret_cast<uintptr_t>(address);
    const off_t offset = static_cast<off_t>(virt >> PAGE_SHIFT) * ENTRY_BYTES;
    if (lseek(map_fd, offset, SEEK_SET) != offset) {
        perror("32bit:fail to seek pagemap");
        return 0;
    }
    uint8_t entry[ENTRY_BYTES];
    const ssize_t n = read(map_fd, entry, sizeof entry);
    if (n != static_cast<ssize_t>(sizeof entry)) {
        if (n >= 0)
            errno = EIO;  // the page map ends before this page's entry
        perror("32bit:fail to read pagemap");
        return 0;
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < ENTRY_BYTES; ++i)
        value |= uint64_t{entry[i]} << (8 * i);
    // A page not present has no frame: a swapped page's entry holds its swap
    // slot where the frame would be.
    if ((value & PAGE_PRESENT) == 0) {
        fprintf(stderr, "pagemap: page not present\n");
        return 0;
    }
    const uint64_t frame = value & FRAME_MASK;
    if (frame == 0) {
        fprintf(stderr, "pagemap: no page frame (reading frames needs CAP_SYS_ADMIN)\n");
        return 0;
    }
    if (frame > MAX_FRAME) {
        fprintf(stderr, "pagemap: page frame 0x%llx out of range\n", static_cast<unsigned long long>(frame));
        return 0;
    }
    return (frame << PAGE_SHIFT) | (virt & PAGE_OFFSET_MASK);
}

PhysText phys_text(uint64_t phys)
{
    PhysText out{};
    if (phys <= UINTPTR_MAX)
        snprintf(out.text, sizeof out.text, "%p", reinterpret_cast<void*>(static_cast<uintptr_t>(phys)));
    else
        snprintf(out.text, sizeof out.text, "0x%llx", static_cast<unsigned long long>(phys));
    return out;
}

int pagemap_fd() { return map_fd; }
