/*
 * Drives the slot pool with a fixture /proc/meminfo and checks its return values, the slot array,
 * the memory figure shown in the status and the kernel's count of locked memory. The pool and its
 * settings belong to the process, so the fixture resets them around each case. Cases that give up
 * privileges or use up the address space run in a child, which leaves the test process as it was.
 */
#include "ramsweep/controller/slot_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include <linux/capability.h>
#include <sys/resource.h>

#include "child.h"
#include "device_root.h"
#include "meminfo_feed.h"
#include "output_capture.h"
#include "process_limits.h"
#include "ramsweep/device/meminfo.h"
#include "ramsweep/shared/run_status.h"

namespace {

// The figures are in kB: 4194304 free and 1048576 cached.
const std::string PLENTY = meminfo_text(4L << 20, 1L << 20);  // 5 GB

bool all_zero(const void* p, size_t n)
{
    const auto* bytes = static_cast<const unsigned char*>(p);
    return std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0; });
}

class SlotPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_slot_mb(DEFAULT_SLOT_MB);
        set_max_memcount(0);
        // Needs its own reset, because free_all_slots leaves this figure standing.
        test_status().memsize_mb = 0;
    }
    void TearDown() override
    {
        // Slots are freed while the slot size is still the one they were allocated with.
        free_all_slots();
        set_slot_mb(DEFAULT_SLOT_MB);
        set_max_memcount(0);
    }
    void set_meminfo(const std::string& text) { root.write(MEMINFO_PATH, text); }

    DeviceRoot root;
};

TEST_F(SlotPoolTest, UnreadableMeminfoIsReportedAndAddsNothing)
{
    int mb = 0;
    int added = 0;
    Captured got = capture_output([&] {
        mb = available_mem_mb();
        added = autoAllocateBlock();
    });

    EXPECT_EQ(mb, 0);
    EXPECT_EQ(added, 0);
    EXPECT_EQ(slot_pool().memcount, 0u);
    // The message appears twice: once from available_mem_mb and once from the reading that
    // autoAllocateBlock takes itself.
    EXPECT_EQ(got.out, "Error opening /proc/meminfo - Cannot autodetect RAM space\n"
                       "Error opening /proc/meminfo - Cannot autodetect RAM space\n");
}

TEST_F(SlotPoolTest, NothingIsAddedAt128MbAndASlotAt129)
{
    // 65536 + 65536 kB is exactly 128 MB, which is not yet enough; the 66560 kB below brings the
    // sum to 132096 kB, or 129 MB.
    set_meminfo(meminfo_text(65536, 65536));
    EXPECT_EQ(autoAllocateBlock(), 0);
    EXPECT_EQ(add_slot(), 0);
    EXPECT_EQ(slot_pool().memcount, 0u);

    set_meminfo(meminfo_text(65536, 66560));
    EXPECT_EQ(add_slot(), 1);  // although the slot is larger than the margin
    EXPECT_EQ(slot_pool().memcount, 1u);

    set_meminfo(meminfo_text(65536, 65536));  // the next reading decides
    EXPECT_EQ(add_slot(), 0);
    EXPECT_EQ(slot_pool().memcount, 1u);
}

TEST_F(SlotPoolTest, SlotsAreZeroFilledLockedAndCounted)
{
    set_meminfo(PLENTY);
    set_max_memcount(2);
    // Only differences from this reading are compared, as the process may hold other locked
    // memory.
    long locked_before = locked_kb();

    EXPECT_EQ(autoAllocateBlock(), 1);
    const SlotPool& pool = slot_pool();
    ASSERT_EQ(pool.memcount, 2u);
    EXPECT_EQ(test_status().memsize_mb, 56);
    for (unsigned i = 0; i < 2; i++) {
        ASSERT_NE(pool.slots[i], nullptr);
        EXPECT_TRUE(all_zero(pool.slots[i], static_cast<size_t>(pool.slot_bytes)));
    }
    EXPECT_EQ(pool.slots[2], nullptr);
    if (MLOCK_OBSERVABLE) {
        // Two slots of 28 MB make 57344 kB; at least that much must have been added.
        EXPECT_GE(locked_kb() - locked_before, 2 * 28 * 1024);
    }

    free_all_slots();
    EXPECT_EQ(pool.memcount, 0u);
    EXPECT_EQ(pool.slots[0], nullptr);
    EXPECT_EQ(pool.slots[1], nullptr);
    EXPECT_EQ(test_status().memsize_mb, 56);  // shut-down leaves the figure shown
    if (MLOCK_OBSERVABLE) {
        // Less than one slot may remain, which shows that both were unlocked.
        EXPECT_LT(locked_kb() - locked_before, 28 * 1024);
    }
}

TEST_F(SlotPoolTest, CountLimitStopsBothWaysOfAdding)
{
    set_meminfo(PLENTY);
    set_max_memcount(2);
    // The result 1 says that something was added, not how many: here it stands for two slots. With
    // 5 GB reported, only the count limit can have stopped it.
    EXPECT_EQ(autoAllocateBlock(), 1);
    EXPECT_EQ(slot_pool().memcount, 2u);
    EXPECT_EQ(add_slot(), 0);
    EXPECT_EQ(autoAllocateBlock(), 0);
    EXPECT_EQ(slot_pool().memcount, 2u);
}

TEST_F(SlotPoolTest, RemovingAndAddingAgainReusesTheLastEntry)
{
    set_meminfo(PLENTY);
    set_max_memcount(3);
    autoAllocateBlock();
    const SlotPool& pool = slot_pool();
    ASSERT_EQ(pool.memcount, 3u);
    long locked_full = locked_kb();

    remove_slot();
    EXPECT_EQ(pool.memcount, 2u);
    EXPECT_EQ(pool.slots[2], nullptr);
    EXPECT_NE(pool.slots[1], nullptr);
    EXPECT_EQ(test_status().memsize_mb, 56);
    if (MLOCK_OBSERVABLE) {
        // One slot less is at least 28672 kB less locked memory.
        EXPECT_LE(locked_kb(), locked_full - 28 * 1024);
    }

    EXPECT_EQ(add_slot(), 1);
    EXPECT_EQ(pool.memcount, 3u);
    EXPECT_NE(pool.slots[2], nullptr);
    EXPECT_EQ(test_status().memsize_mb, 84);
}

TEST_F(SlotPoolTest, RemovingFromAnEmptyPoolDoesNothing)
{
    EXPECT_EQ(capture_output([] { remove_slot(); }).out, "");
    EXPECT_EQ(slot_pool().memcount, 0u);
    EXPECT_EQ(test_status().memsize_mb, 0);
}

TEST_F(SlotPoolTest, ArrayOf255EntriesStopsAddingAsALimitWould)
{
    set_meminfo(PLENTY);
    // 255 slots of 1 MB stay far below the reported 5 GB and SetUp left the count unlimited, so
    // the array's end is what stops the adding.
    set_slot_mb(1);
    EXPECT_EQ(autoAllocateBlock(), 1);
    const SlotPool& pool = slot_pool();
    EXPECT_EQ(pool.memcount, MAX_SLOTS);
    EXPECT_EQ(add_slot(), 0);
    EXPECT_EQ(pool.memcount, MAX_SLOTS);
    // As many distinct pointers as entries, none of them null, means that no entry was skipped or
    // filled twice.
    std::set<void*> distinct(pool.slots.begin(), pool.slots.end());
    EXPECT_EQ(distinct.size(), MAX_SLOTS);
    EXPECT_EQ(distinct.count(nullptr), 0u);
    EXPECT_EQ(test_status().memsize_mb, 255);
}

TEST_F(SlotPoolTest, SlotIsUsedUnlockedWhenLockingIsRefused)
{
    set_meminfo(PLENTY);
    ChildResult result = run_child([] {
        rlimit none{0, 0};
        // Both have to go: a process with CAP_IPC_LOCK may lock memory whatever RLIMIT_MEMLOCK
        // says. The differing return codes tell which step failed.
        if (setrlimit(RLIMIT_MEMLOCK, &none) != 0 || !drop_capability(CAP_IPC_LOCK))
            return 10;
        long before = locked_kb();
        if (add_slot() != 1 || slot_pool().memcount != 1)
            return 11;
        if (!all_zero(slot_pool().slots[0], static_cast<size_t>(slot_pool().slot_bytes)))
            return 12;
        // An unchanged figure confirms that the lock was really refused and the slot was kept
        // without it.
        if (locked_kb() != before)
            return 13;
        remove_slot();
        return slot_pool().memcount == 0 ? 0 : 14;
    });
    EXPECT_EQ(result.exit_status, 0);
}

TEST_F(SlotPoolTest, AllocationFailureIsReportedAndKeepsTheSlotsBefore)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator aborts instead of failing";
#else
    if (sizeof(void*) != 4)
        GTEST_SKIP() << "runs out of address space only in a 32-bit process";
    set_meminfo(PLENTY);
    // 1 GB slots exhaust a 32-bit address space within four; without the
    // privilege to lock, nothing of it is made resident.
    ChildResult result = run_child([] {
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_MEMLOCK, &none) != 0 || !drop_capability(CAP_IPC_LOCK))
            return 10;
        set_slot_mb(1024);
        int added = autoAllocateBlock();
        unsigned count = slot_pool().memcount;
        // The result is 1 if any slot fitted before the failure and 0 if none did; the entry that
        // failed must have stayed null.
        if (count >= 4 || added != (count > 0 ? 1 : 0) || slot_pool().slots[count] != nullptr)
            return 11;
        if (add_slot() != 0 || slot_pool().memcount != count)
            return 12;
        printf("count=%u\n", count);
        return 0;
    });
    ASSERT_EQ(result.exit_status, 0);
    const std::string& out = result.out;
    unsigned count = 0;
    // The last "count=" is searched for, because the failure messages before it contain
    // "memcount=", which would match first.
    ASSERT_EQ(sscanf(out.substr(out.rfind("count=")).c_str(), "count=%u", &count), 1);
    std::string failed = "Request to Malloc more memory failed. memcount=" + std::to_string(count) + "\n";
    // The failure is reported twice with the same count, first by autoAllocateBlock and then by
    // add_slot, whose message names main.
    EXPECT_EQ(out, "Ln 251 autoAllocateBlock system/utils/ramsweep_mode/main \n" + failed +
                       "Ln 504 main system/utils/ramsweep_mode/main \n" + failed + "count=" + std::to_string(count) +
                       "\n");
#endif
}

TEST(SlotSize, FollowsTheCoreCount)
{
    // In these cases the size stays at 28 MB up to six cores and grows by 4 MB for each core
    // beyond: 7 gives 32, 8 gives 36.
    const std::pair<unsigned, int> cases[] = {{1, 28}, {6, 28}, {7, 32}, {8, 36}};
    for (auto [cores, mb] : cases)
        EXPECT_EQ(slot_mb_for_cores(cores), mb) << cores;
    set_slot_mb(slot_mb_for_cores(8));
    EXPECT_EQ(slot_pool().slot_bytes, 36 << 20);
    // This case has no fixture whose TearDown would put the default size back.
    set_slot_mb(DEFAULT_SLOT_MB);
    EXPECT_EQ(slot_pool().slot_bytes, 29360128);
}

}  // namespace
