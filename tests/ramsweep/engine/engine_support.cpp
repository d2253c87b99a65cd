/*
 * Builds the memory, log and expected text that the engine's tests compare against. AliasedArea
 * reserves address space, lays locked pages over it and maps one memfd page at both places of each
 * alias pair, so real memory behaves like a shorted address line. EngineEnv keeps the page map and
 * run log open for its lifetime. The report builders look up physical addresses through
 * expected_phys, which reads the page map without the engine, so a word must still be mapped when
 * its line is built.
 */
#include "engine_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ramsweep/engine/pagemap.h"
#include "ramsweep/shared/run_log.h"

namespace {
constexpr uintptr_t SLOT_ALIGNMENT = 0x10000;

// Setup failures end the whole program with the errno text, because a half-mapped area would make
// later results meaningless.
void must(bool ok, const char* what)
{
    if (!ok) {
        perror(what);
        abort();
    }
}
}  // namespace

AliasedArea::AliasedArea(uint32_t pages, const std::vector<std::pair<uint32_t, uint32_t>>& aliases) : pages_(pages)
{
    // The extra 64 KiB leaves room to move the base up to a boundary and still fit every page
    // behind it.
    reservation_bytes_ = size_t{pages} * PAGE + SLOT_ALIGNMENT;
    void* r = mmap(nullptr, reservation_bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    must(r != MAP_FAILED, "mmap reservation");
    reservation_ = static_cast<uint8_t*>(r);
    // Rounds up to the next 64 KiB boundary: an address ending in 0x3000 moves up by 0xD000, and
    // one already on a boundary stays.
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(r) + SLOT_ALIGNMENT - 1) & ~(SLOT_ALIGNMENT - 1);
    base_ = reservation_ + (aligned - reinterpret_cast<uintptr_t>(r));
    // MAP_FIXED replaces what is mapped there, which is only this object's own PROT_NONE
    // reservation.
    must(mmap(base_, size_t{pages} * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
             MAP_FAILED,
         "mmap area");
    for (const auto& [a, b] : aliases) {
        const int fd = memfd_create("aliased_page", MFD_CLOEXEC);
        must(fd >= 0 && ftruncate(fd, PAGE) == 0, "memfd");
        memfds_.push_back(fd);
        // MAP_SHARED makes both places show the same page; a private mapping would split them at
        // the first write.
        for (uint32_t n : {a, b})
            must(mmap(page(n), PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED,
                 "mmap alias");
    }
    memset(base_, 0, bytes());
    must(mlock(base_, bytes()) == 0, "mlock");
}

AliasedArea::~AliasedArea()
{
    munlock(base_, bytes());
    // The area and the alias pages lie inside the reservation, so this one call unmaps them all.
    munmap(reservation_, reservation_bytes_);
    for (int fd : memfds_)
        close(fd);
}

EngineEnv::RealPageMap::RealPageMap()
{
    capture_output([] {
        close_pagemap();
        open_pagemap();
    });
}

EngineEnv::RealPageMap::~RealPageMap() { close_pagemap(); }

EngineEnv::EngineEnv()
{
    make_dirs(root_.at("/cache"));
    capture_output([] { log_open(); });
}

// Runs before the members are destroyed, so the log is closed while the fixture root still exists.
EngineEnv::~EngineEnv() { log_close(); }

std::string EngineEnv::log() const
{
    // Text still in the stdio buffer is not in the file yet, so it is flushed before the file is
    // read back.
    if (FILE* stream = log_stream())
        fflush(stream);
    return root_.read(RUN_LOG_PATH);
}

uint64_t expected_phys(const void* address)
{
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const uintptr_t virt = reinterpret_cast<uintptr_t>(address);
    uint64_t entry = 0;
    // The page map has one 8-byte entry per virtual page. Address 0x12345678 is page 0x12345, so
    // its entry is at file offset 0x91A28.
    const ssize_t n = pread(fd, &entry, sizeof entry, static_cast<off_t>(virt / PAGE) * 8);
    close(fd);
    if (n != sizeof entry)
        return 0;
    // The low 55 bits hold the frame number and bit 63 says the page is present. Frame 0x80000
    // with page offset 0x678 gives 0x80000678.
    const uint64_t frame = entry & ((uint64_t{1} << 55) - 1);
    if ((entry >> 63) == 0 || frame == 0)
        return 0;
    return frame * PAGE + virt % PAGE;
}

std::string expected_phys_text(const void* address)
{
    const uint64_t phys = expected_phys(address);
    char text[32];
    // A 32-bit process can have frames above 4 GiB, which do not fit a pointer; those take the
    // second format.
    if (phys <= UINTPTR_MAX)
        snprintf(text, sizeof text, "%p", reinterpret_cast<void*>(static_cast<uintptr_t>(phys)));
    else
        snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(phys));
    return text;
}

const char* real_page_map_refusal()
{
    // The probe runs once per process, at the first call, and later calls return the same answer.
    static const char* const reason = []() -> const char* {
        AliasedArea area(3, {{0, 2}});
        const uint64_t a = expected_phys(area.page(0));
#if defined(__arm__)
        // Two aliases of one page must show one present frame, another page another.
        if (a == 0 || a != expected_phys(area.page(2)) || expected_phys(area.page(1)) == a)
            return "the page map is the emulator's";
#else
        // The kernel zeroes the frame numbers for a process without it.
        if (a == 0)
            return "the page map shows page frames only to CAP_SYS_ADMIN";
#endif
        return nullptr;
    }();
    return reason;
}

std::string report_line(Line kind, const char* test, const void* word, uint32_t found, uint32_t expected)
{
    const std::string phys = expected_phys_text(word);
    const char* const p = phys.c_str();
    char buf[256];
    switch (kind) {
    case Line::STUCK_HIGH:
        snprintf(buf, sizeof buf,
                 "-%s-\taddr bit stuck high failure at addr 0x%s (virt 0x%p) is 0x%08x (intended 0x%08x)\n", test, p,
                 word, found, expected);
        break;
    case Line::STUCK_LOW:
        snprintf(buf, sizeof buf,
                 "-%s-\taddr bit stuck low failure at addr 0x%s (virt 0x%p) is 0x%08x (intended 0x%08x)\n", test, p,
                 word, found, expected);
        break;
    case Line::STUCK_SHORT:
        snprintf(buf, sizeof buf,
                 "-%s-\taddr bit stuck short failure at addr 0x%s (virt 0x%p) is 0x%08x (intended 0x%08x)\n", test, p,
                 word, found, expected);
        break;
    case Line::FILL:
        // This format pads with spaces where the others pad with zeros: a found value of 1 prints
        // as 0x, seven spaces and 1.
        snprintf(buf, sizeof buf, "-%s-\tfill failure at addr 0x%s (virt 0x%p) is 0x%8x (intended 0x%8x)\n", test, p,
                 word, found, expected);
        break;
    case Line::INVERT_FILL:
        snprintf(buf, sizeof buf, "-%s-\tinvert fill failure at addr 0x%s (virt 0x%p) is 0x%08x (intended 0x%08x)\n",
                 test, p, word, found, expected);
        break;
    }
    return buf;
}

std::string table_fill_line(const void* copy_word, unsigned table, uint32_t byte_offset, uint32_t found,
                            uint32_t expected)
{
    char buf[256];
    snprintf(buf, sizeof buf,
             "-ddr_table_value_test-\tfill failure at addr 0x%s (virt 0x%p, tbl 0x%08x byte offset 0x%08x) is 0x%08x "
             "(intended 0x%08x)\n",
             expected_phys_text(copy_word).c_str(), copy_word, table, byte_offset, found, expected);
    return buf;
}

std::string checksum_line(uint32_t crc, uint32_t expected)
{
    char buf[128];
    snprintf(buf, sizeof buf, "-ddrTableTest-initCRC-\tchecksum fails.  newCRC is 0x%08x (intended 0x%08x)\n", crc,
             expected);
    return buf;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // Text after the last line break still counts as a line: "a\nb" gives "a\n" and "b", and
        // empty text gives none.
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

size_t count_of(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    // Continues behind each match, so overlapping ones count once: "aa" occurs once in "aaa". The
    // needle must not be empty, or the search would not advance.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

uint32_t peek(const uint8_t* p)
{
    uint32_t v;
    // memcpy works at any alignment, which the shares starting 2 bytes past a word boundary need.
    memcpy(&v, p, sizeof v);
    return v;
}

void poke(uint8_t* p, uint32_t value) { memcpy(p, &value, sizeof value); }
