#include "ramsweep/controller/slot_pool.h"

#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>

#include "ramsweep/device/meminfo.h"
#include "ramsweep/shared/location_line.h"
#include "ramsweep/shared/run_status.h"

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

}  // namespace

const SlotPool& slot_pool() { return pool; }

void set_slot_mb(int mb)
{
    pool.slot_mb = mb;
    pool.slot_bytes = mb << 20;
}

void set_max_memcount(unsigned limit) { pool.max_memcount = limit; }

void clear_slots() { pool.slots.fill(nullptr); }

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
