#include "ramsweep/controller/slot_pool.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "platform/device_path.h"
#include "ramsweep/shared/location_line.h"
#include "ramsweep/shared/test_status.h"

namespace {

SlotPool pool;

void update_memsize() { test_status().memsize_mb = static_cast<int32_t>(pool.memcount) * pool.slot_mb; }

enum class AddResult { ADDED, STOPPED, FAILED };

// One slot, if memory and the limits allow; on an allocation failure the two
// lines name the caller's place (`line`, `function`).
AddResult try_add_slot(int line, const char* function)
{
    if (available_mem_mb() <= RESERVED_MEM_MB)
        return AddResult::STOPPED;
    if (pool.max_memcount != 0 && pool.memcount >= pool.max_memcount)
        return AddResult::STOPPED;
    // The array is the last limit: on the phone the address space runs out
    // long before, but a larger one must not write past the last entry.
    if (pool.memcount >= MAX_SLOTS)
        return AddResult::STOPPED;
    void* slot = calloc(1, static_cast<size_t>(pool.slot_bytes));
    if (slot == nullptr) {
        print_location(line, function, MAIN_SOURCE);
        printf("Request to Malloc more memory failed. memcount=%d\n", pool.memcount);
        return AddResult::FAILED;
    }
    // Without the privilege to lock memory the slot is tested unlocked.
    mlock(slot, static_cast<size_t>(pool.slot_bytes));
    pool.slots[pool.memcount] = slot;
    pool.memcount++;
    update_memsize();
    return AddResult::ADDED;
}

void release(unsigned index)
{
    munlock(pool.slots[index], static_cast<size_t>(pool.slot_bytes));
    free(pool.slots[index]);
    pool.slots[index] = nullptr;
}

constexpr size_t MEMINFO_LINE_BYTES = 256;
using MeminfoLine = std::array<char, MEMINFO_LINE_BYTES>;

// The next line without its end, cut to the buffer; the rest of a longer
// line is skipped, so that it cannot pass for a record of its own. False at
// the end of the input.
bool read_line(FILE* f, MeminfoLine& line)
{
    size_t n = 0;
    int c;
    while ((c = getc(f)) != EOF && c != '\n') {
        if (n < line.size() - 1)
            line[n++] = static_cast<char>(c);
    }
    line[n] = '\0';
    return c != EOF || n > 0;
}

// A "MemFree:" or "Cached:" line with its figure: the name, then a decimal
// number as strtoll reads it (a number past its range saturates).
bool counted_record(const char* line, long long& value)
{
    char name[64];
    int name_end = 0;
    if (sscanf(line, " %63s%n", name, &name_end) != 1)
        return false;
    if (strcmp(name, "MemFree:") != 0 && strcmp(name, "Cached:") != 0)
        return false;
    const char* digits = line + name_end;
    char* end = nullptr;
    value = strtoll(digits, &end, 10);
    return end != digits;
}

}  // namespace

const SlotPool& slot_pool() { return pool; }

void set_slot_mb(int mb)
{
    pool.slot_mb = mb;
    pool.slot_bytes = mb << 20;
}

void set_max_memcount(unsigned limit) { pool.max_memcount = limit; }

void clear_slots() { pool.slots.fill(nullptr); }

int meminfo_mb(FILE* meminfo)
{
    long long sum_kb = 0;
    int matches = 0;
    MeminfoLine line;
    while (matches < 2 && read_line(meminfo, line)) {
        long long value;
        if (!counted_record(line.data(), value))
            continue;
        // The kernel's figures are far from these limits; a file that is
        // not the kernel's must not overflow the sum.
        if (__builtin_add_overflow(sum_kb, value, &sum_kb))
            sum_kb = value > 0 ? LLONG_MAX : LLONG_MIN;
        matches++;
    }
    return static_cast<int>(std::clamp<long long>(sum_kb / 1024, 0, INT_MAX));
}

int available_mem_mb()
{
    DevicePath path = device_path(MEMINFO_PATH);
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        printf("Error opening /proc/meminfo - Cannot autodetect RAM space\n");
        return 0;
    }
    int mb = meminfo_mb(f);
    fclose(f);
    return mb;
}

int autoAllocateBlock()
{
    int added = 0;
    while (try_add_slot(251, "autoAllocateBlock") == AddResult::ADDED)
        added = 1;
    return added;
}

int add_slot() { return try_add_slot(504, "main") == AddResult::ADDED ? 1 : 0; }

void remove_slot()
{
    if (pool.memcount == 0)
        return;
    pool.memcount--;
    release(pool.memcount);
    update_memsize();
}

void free_all_slots()
{
    for (unsigned i = 0; i < pool.memcount; i++)
        release(i);
    pool.memcount = 0;
}
