// The slots under test: up to 255 equal, zero-filled blocks locked into RAM.
// The pool fills itself from the free plus cached memory that the kernel
// reports, keeping a margin of 128 MB for the rest of the system.
#pragma once

#include <array>

inline constexpr unsigned MAX_SLOTS = 255;
inline constexpr int DEFAULT_SLOT_MB = 28;
inline constexpr int RESERVED_MEM_MB = 128;  // a slot is added only above this

struct SlotPool {
    std::array<void*, MAX_SLOTS> slots{};  // entries below memcount hold slots
    unsigned memcount = 0;
    unsigned max_memcount = 0;  // 0 = no limit
    int slot_mb = DEFAULT_SLOT_MB;
    int slot_bytes = DEFAULT_SLOT_MB << 20;
};

const SlotPool& slot_pool();

// Slots of 28 MB below 7 cores; (cores + 1) * 4 MB with 7 or 8, so that the
// area splits into whole-megabyte shares per worker.
constexpr int slot_mb_for_cores(unsigned num_cores) { return num_cores < 7 ? 28 : static_cast<int>(num_cores + 1) * 4; }
static_assert(slot_mb_for_cores(6) == 28 && slot_mb_for_cores(7) == 32 && slot_mb_for_cores(8) == 36);

// Sets slot_mb and slot_bytes; only while the pool is empty.
void set_slot_mb(int mb);
void set_max_memcount(unsigned limit);
// Empties every entry of the array (start-up; the pool holds nothing yet).
void clear_slots();

// Adds slots while memory, the limit and the array allow; 1 when at least
// one was added.
int autoAllocateBlock();
// Adds one slot under the same conditions; 1 when it did.
int add_slot();
// Unlocks and frees the last slot; nothing when the pool is empty.
void remove_slot();
// Unlocks and frees every slot; memsize_mb stays as it was.
void free_all_slots();
