/*
 * Runs whole memory passes through memmain() and checks the return value, the console text, the
 * test log, the worker shares and the bytes left in memory. The Memmain fixture starts the engine
 * afresh for each case with a counting thermal hook, one worker and no slot message due; a case
 * then changes run_state() or the hooks before it calls run(). Faults come from aliased pages or
 * from replacement thread starters. The last two cases skip the fixture and call
 * ddr_test_sequence() directly, as it counts failed tests instead of returning a verdict.
 */
#include "ramsweep/engine/memmain.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine_support.h"
#include "ramsweep/engine/engine_hooks.h"
#include "ramsweep/engine/table_value_test.h"
#include "ramsweep/shared/run_state.h"

namespace {

constexpr uint32_t KIB64 = 0x10000;
// A selection that matches no test, so the workers leave their shares alone and a pass shows just
// its layout and messages.
constexpr TestSelect NO_TEST = static_cast<TestSelect>(99);

// "Ln <source line> memmain system/utils/ramsweep_mode/ramsweep \n"
bool is_trace_line(const std::string& line)
{
    const std::string tail = " memmain system/utils/ramsweep_mode/ramsweep \n";
    // rfind with position 0 only tries the start of the line, so it is a prefix check. The size
    // check demands at least one character between prefix and tail; without it an empty number
    // would pass the digit search below.
    if (line.rfind("Ln ", 0) != 0 || line.size() <= 3 + tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string number = line.substr(3, line.size() - 3 - tail.size());
    return number.find_first_not_of("0123456789") == std::string::npos;
}

// Counts one reading for each repetition a pass carries out: 2 loops give 2, while no loops or a
// null slot give 0.
int thermal_readings = 0;
void count_thermal_reading() { ++thermal_readings; }

class Memmain : public ::testing::Test {
protected:
    // Settings in run_state() outlive a case, so each case sets them again here. The slot count is
    // taken after engine_start(), and a message is only written while that count is below
    // cycle_slots: equal values mean none, and a case that wants n messages adds n.
    void SetUp() override
    {
        thermal_readings = 0;
        engine_start({.thermal_reading = count_thermal_reading});
        run_state().num_cores = 1;
        run_state().cycle_slots = slot_messages_written();  // no slot message unless a test asks
    }
    void TearDown() override
    {
        engine_reset();
        run_state().num_cores = 1;
    }
    // Replaces the previous capture in `got`, so after several runs it holds the latest one's
    // output alone, while env_.log() goes on growing over the whole case. The pass's result leaves
    // the lambda through `result`.
    int run(uint32_t size, void* slot, int loops, TestSelect select, Captured* got)
    {
        int result = 0;
        *got = capture_output([&] { result = memmain(size, slot, loops, select); });
        return result;
    }
    // Built before SetUp() and destroyed after TearDown(), so the test log is open for the
    // engine's whole life in a case.
    EngineEnv env_;
};

TEST_F(Memmain, NullSlotReturnsMinusTwoWithoutASlotMessage)
{
    // Leaves room for one slot message, so its absence below is due to the null slot and not to a
    // used-up count.
    run_state().cycle_slots = slot_messages_written() + 1;
    Captured got;
    EXPECT_EQ(run(1u << 20, nullptr, 1, TEST_ALL, &got), -2);
    const std::vector<std::string> lines = lines_of(got.out);
    ASSERT_EQ(lines.size(), 2u) << got.out;
    EXPECT_EQ(lines[0], "Error: malloc failed\n");
    EXPECT_TRUE(is_trace_line(lines[1])) << lines[1];
    EXPECT_EQ(env_.log(), "");
    EXPECT_EQ(thermal_readings, 0);
}

// Where the area and the shares lie, on memory reserved but barely touched
// (only the bus tests write, a few words); the workers run no test.
TEST_F(Memmain, AreaStartsOnA64KiBBoundaryAndSplitsIntoEqualShares)
{
    struct Case {
        const char* what;
        uint32_t misalignment;  // of the slot from a 64 KiB boundary
        uint32_t size;
        unsigned cores;
        uint32_t area_offset;  // from the slot's 64 KiB boundary
        uint32_t share;
    };
    const Case cases[] = {
        {"aligned slot is tested whole", 0, 28u << 20, 4, 0, 7u << 20},
        {"unaligned slot loses 64 KiB", 16, 28u << 20, 4, KIB64, ((28u << 20) - KIB64) / 4},
        {"8 workers, 36 MiB: nothing left over", 0x8010, 36u << 20, 8, KIB64, ((36u << 20) - KIB64) / 8},
        {"5 workers, 28 MiB: 2 bytes left over", 4, 28u << 20, 5, KIB64, 5858918},
        {"one worker", 0x1000, 2u << 20, 1, KIB64, (2u << 20) - KIB64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Room for both shifts: rounding up to the boundary and the misalignment each take less
        // than 64 KiB, so slot + size stays inside the mapping.
        const size_t span = c.size + 2 * KIB64;
        void* r = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(r, MAP_FAILED);
        // Rounds up to the next multiple of 64 KiB and keeps an address that is one already:
        // 0x7f001000 becomes 0x7f010000.
        uint8_t* const boundary =
            reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(r) + KIB64 - 1) & ~uintptr_t{KIB64 - 1});
        uint8_t* const slot = boundary + c.misalignment;
        run_state().num_cores = c.cores;
        Captured got;
        EXPECT_EQ(run(c.size, slot, 1, NO_TEST, &got), 0);
        EXPECT_EQ(got.out, "Pass mem test\n");
        const uint8_t* const area = boundary + c.area_offset;
        for (unsigned k = 0; k < c.cores; ++k) {
            // The shares stay readable after the pass has returned. Each length is the area
            // divided by the workers, rounded down: (28 MiB - 64 KiB) / 5 is 29294592 / 5 =
            // 5858918, with 2 bytes in no share.
            const WorkerShare& share = worker_shares()[k];
            EXPECT_EQ(share.start, area + size_t{k} * c.share) << "share " << k;
            EXPECT_EQ(share.length, c.share) << "share " << k;
            EXPECT_EQ(share.select, NO_TEST);
            EXPECT_EQ(share.failures, 0);
        }
        EXPECT_EQ(thermal_readings, 1);
        // SetUp() runs once for the whole table of cases, so the counter has to be cleared by hand
        // between them.
        thermal_readings = 0;
        munmap(r, span);
    }
}

TEST_F(Memmain, SharesTwoBytesPastAWordBoundaryAreTestedAsWordsFromTheirStart)
{
    // Area 60012 bytes: five shares of 12002 bytes (3000 words and 2 bytes),
    // shares 1 and 3 start 2 bytes past a word boundary, 2 bytes are left.
    constexpr uint32_t AREA = 60012;
    constexpr uint32_t SHARE = AREA / 5;
    AliasedArea memory(31);
    memset(memory.base(), SENTINEL, memory.bytes());
    uint8_t* const slot = memory.base() + 16;  // the area begins at base + 64 KiB
    run_state().num_cores = 5;
    Captured got;
    EXPECT_EQ(run(AREA + KIB64, slot, 1, TEST_SPECIFIC, &got), 0);
    EXPECT_EQ(got.out, "Pass mem test\n");

    // Expected picture of the whole reservation: 3000 words in each share hold the inverted fill
    // value and everything else keeps the sentinel. That includes the 64 KiB before the area, the
    // last 2 bytes of each share and the 2 bytes after share 4, so a write outside the shares'
    // words shows as a difference.
    std::vector<uint8_t> expected(memory.bytes(), SENTINEL);
    for (unsigned k = 0; k < 5; ++k) {
        // Share k starts at k * 12002, and 12002 % 4 is 2: share 1 is 2 bytes off a word boundary,
        // share 2 at 24004 is on one again.
        EXPECT_EQ((reinterpret_cast<uintptr_t>(worker_shares()[k].start)) % 4, (k % 2) * 2u) << "share " << k;
        for (uint32_t w = 0; w < SHARE / 4; ++w)
            poke(expected.data() + KIB64 + k * SHARE + 4 * w, 0xAAAAAAAA);
    }
    EXPECT_EQ(memcmp(expected.data(), memory.base(), memory.bytes()), 0);
}

TEST_F(Memmain, SlotMessageIsWrittenWhileFewerThanTheCycleSlotsWereWritten)
{
    AliasedArea memory(18);
    uint8_t* const slot = memory.base() + 16;
    uint8_t* const area = memory.base() + KIB64;
    const uint32_t size = memory.bytes() - 16;
    // The log's text has one more space, before ",Roundup", than the console's. Both give the
    // physical and virtual address of the slot as passed in and of the area after rounding up.
    auto message = [&](unsigned number, bool for_log) {
        char buf[256];
        snprintf(buf, sizeof buf,
                 for_log ? "Slot 0x%02d Allocated=0x%s (virt 0x%p) ,Roundup to=0x%s (virt 0x%p), Running %d loops\n"
                         : "Slot 0x%02d Allocated=0x%s (virt 0x%p),Roundup to=0x%s (virt 0x%p), Running %d loops\n",
                 number, expected_phys_text(slot).c_str(), static_cast<void*>(slot), expected_phys_text(area).c_str(),
                 static_cast<void*>(area), 1);
        return std::string(buf);
    };
    // Numbers are taken relative to the current count, so the case doesn't depend on its starting
    // value.
    const unsigned first = slot_messages_written();
    run_state().cycle_slots = first + 1;
    Captured got;
    EXPECT_EQ(run(size, slot, 1, NO_TEST, &got), 0);
    EXPECT_EQ(got.out, message(first, false) + "Pass mem test\n");
    EXPECT_EQ(env_.log(), message(first, true));

    EXPECT_EQ(run(size, slot, 1, NO_TEST, &got), 0);
    EXPECT_EQ(got.out, "Pass mem test\n") << "one message per slot of the cycle";

    // The count stands at first + 1 here, so raising the limit to first + 3 allows two more
    // messages, and the numbering goes on where it stopped.
    run_state().cycle_slots = first + 3;  // two slots were added
    run(size, slot, 1, NO_TEST, &got);
    EXPECT_EQ(got.out, message(first + 1, false) + "Pass mem test\n");
    run(size, slot, 1, NO_TEST, &got);
    EXPECT_EQ(got.out, message(first + 2, false) + "Pass mem test\n");
    EXPECT_EQ(env_.log(), message(first, true) + message(first + 1, true) + message(first + 2, true));
    EXPECT_EQ(slot_messages_written(), first + 3);
}

int settings_reports = 0;
void count_settings_report(FILE* log)
{
    ++settings_reports;
    fputs("BANNER\nSETTINGS\n", log);
}

// The banner and the settings dump go to the log once per program run, at
// its first pass that has memory, before that pass's slot message.
TEST_F(Memmain, FirstPassWithMemoryWritesTheSettingsDumpOnceBeforeItsSlotMessage)
{
    // SetUp() has already started the engine without a settings hook. Resetting and starting again
    // gives this case a run whose dump is still due and whose first slot is 0x00.
    engine_reset();
    settings_reports = 0;
    engine_start({.settings_report = count_settings_report});
    run_state().cycle_slots = 2;
    AliasedArea memory(17);
    Captured got;

    // The failed pass must use up neither the dump nor a slot number: the next pass still writes
    // both the dump and slot 0x00.
    EXPECT_EQ(run(memory.bytes(), nullptr, 1, TEST_ARITHMETIC, &got), -2);
    EXPECT_EQ(settings_reports, 0) << "a pass without memory dumps nothing";

    EXPECT_EQ(run(memory.bytes() - 16, memory.base() + 16, 1, TEST_ARITHMETIC, &got), 0);
    EXPECT_EQ(settings_reports, 1);
    EXPECT_EQ(env_.log().rfind("BANNER\nSETTINGS\nSlot 0x00 Allocated=0x", 0), 0u) << env_.log();

    EXPECT_EQ(run(memory.bytes() - 16, memory.base() + 16, 1, TEST_ARITHMETIC, &got), 0);
    EXPECT_EQ(settings_reports, 1);
    EXPECT_EQ(count_of(env_.log(), "BANNER\n"), 1u);
    EXPECT_EQ(count_of(env_.log(), "Slot 0x01 Allocated=0x"), 1u);
}

TEST_F(Memmain, NoLoopsWritesTheSlotMessageAndTestsNothing)
{
    AliasedArea memory(18);
    memset(memory.base(), SENTINEL, memory.bytes());
    run_state().cycle_slots = slot_messages_written() + 1;
    Captured got;
    EXPECT_EQ(run(memory.bytes() - 16, memory.base() + 16, 0, TEST_ALL, &got), 0);
    const std::vector<std::string> lines = lines_of(got.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Slot 0x", 0), 0u);
    EXPECT_EQ(lines[1], "Pass mem test\n");
    // No repetition means no bus test either: there is no thermal reading, and the comparison
    // below finds the sentinel in every byte.
    EXPECT_EQ(thermal_readings, 0);
    std::vector<uint8_t> untouched(memory.bytes(), SENTINEL);
    EXPECT_EQ(memcmp(untouched.data(), memory.base(), memory.bytes()), 0);
}

TEST_F(Memmain, AddressBusFailureFailsThePassAndTheWorkersStillRun)
{
    // Page 2 starts at offset 8192, a power of two and so one of the address bus test's words.
    // Sharing its memory with page 0 makes a store at offset 0 change it too, which is the
    // 0x55555555 found there. The slot is aligned, so the area starts at page 0 itself.
    AliasedArea memory(16, {{0, 2}});
    run_state().num_cores = 2;
    Captured got;
    EXPECT_EQ(run(memory.bytes(), memory.base(), 1, TEST_SPECIFIC, &got), -1);
    const std::vector<std::string> lines = lines_of(got.out);
    // Not an exact count: both aliased pages lie in the first worker's share, so its own test may
    // report between the bus failure and the last line.
    ASSERT_GE(lines.size(), 3u);
    const std::string stuck_high =
        report_line(Line::STUCK_HIGH, "ramSweepAddressBus", memory.page(2), 0x55555555, 0xAAAAAAAA);
    EXPECT_EQ(lines[0], stuck_high);
    EXPECT_TRUE(is_trace_line(lines[1])) << lines[1];
    // This line also ends the output of a failed pass; the verdict is in the return value.
    EXPECT_EQ(lines.back(), "Pass mem test\n");
    EXPECT_EQ(thermal_readings, 1);
    // The workers ran: the second one's share is filled with the inverted value.
    EXPECT_EQ(peek(memory.base() + memory.bytes() - 4), 0xAAAAAAAAu);
    EXPECT_EQ(env_.log().rfind(stuck_high, 0), 0u);
}

TEST_F(Memmain, WorkerFailureFailsThePassAndEveryLaterRepetitionSaysSoAgain)
{
    // Pages 3 and 5 lie off the address bus test's words (0 and powers of two).
    AliasedArea memory(16, {{3, 5}});
    // The arithmetic test puts n + 1 in word n. Page 3 starts at word 3072 and should hold 3073,
    // but page 5, filled later, leaves 5121 in the shared memory. The whole page is wrong, yet a
    // repetition reports its first word only.
    const std::string fill =
        report_line(Line::FILL, "ddr_arithmatic_sequence_test", memory.page(3), 5 * PAGE / 4 + 1, 3 * PAGE / 4 + 1);
    Captured got;
    EXPECT_EQ(run(memory.bytes(), memory.base(), 2, TEST_ARITHMETIC, &got), -1);
    const std::vector<std::string> lines = lines_of(got.out);
    ASSERT_EQ(lines.size(), 5u) << got.out;
    EXPECT_EQ(lines[0], fill);
    EXPECT_TRUE(is_trace_line(lines[1]));
    EXPECT_EQ(lines[2], fill);
    EXPECT_TRUE(is_trace_line(lines[3]));
    EXPECT_EQ(lines[4], "Pass mem test\n");
    EXPECT_EQ(thermal_readings, 2);
    // Trace lines go to the console alone; the log gets just the two reports.
    EXPECT_EQ(env_.log(), fill + fill);
}

TEST_F(Memmain, CleanSlotPassesAllFourTests)
{
    // The unaligned slot loses 64 KiB, which leaves each of the two workers the table test's
    // footprint plus 32 bytes, enough for all four tests to run.
    constexpr uint32_t SIZE = 2 * TABLE_TEST_FOOTPRINT + KIB64 + 64;
    AliasedArea memory(SIZE / PAGE + 1);
    run_state().num_cores = 2;
    Captured got;
    EXPECT_EQ(run(SIZE, memory.base() + 16, 1, TEST_ALL, &got), 0);
    EXPECT_EQ(got.out, "Pass mem test\n");
    EXPECT_EQ(env_.log(), "");
    EXPECT_EQ(worker_shares()[1].length, (SIZE - KIB64) / 2);
}

// A thread start that fails for the workers whose share is in `failing`.
struct FailingStart {
    static inline std::vector<unsigned> failing;
    // Counts starts since a case last cleared it, over all repetitions, so `failing` names a share
    // directly in the first repetition only. With 2 workers, call 2 is share 0 of the second
    // repetition.
    static inline unsigned calls = 0;
    static int start(pthread_t* thread, void* (*entry)(void*), void* arg)
    {
        // Like pthread_create(), returns the error number itself and starts no thread.
        const unsigned k = calls++;
        for (unsigned f : failing)
            if (f == k)
                return EAGAIN;
        return pthread_create(thread, nullptr, entry, arg);
    }
};

TEST_F(Memmain, WorkerThatCannotStartLeavesItsShareUntestedAndFailsThePass)
{
    struct Case {
        const char* what;
        std::vector<unsigned> failing;
    };
    const Case cases[] = {{"one of four", {1}}, {"all four: nothing to wait for", {0, 1, 2, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AliasedArea memory(16);
        memset(memory.base(), SENTINEL, memory.bytes());
        FailingStart::failing = c.failing;
        FailingStart::calls = 0;
        set_engine_hooks({.start_thread = FailingStart::start});
        run_state().num_cores = 4;
        Captured got;
        EXPECT_EQ(run(memory.bytes(), memory.base(), 1, TEST_SPECIFIC, &got), -1);
        std::string errors;
        // One error line for each failed start, but below just one trace line for the repetition,
        // however many workers failed.
        for (size_t n = 0; n < c.failing.size(); ++n)
            errors += "pthread_create: Resource temporarily unavailable\n";
        EXPECT_EQ(got.err, errors);
        const std::vector<std::string> lines = lines_of(got.out);
        ASSERT_EQ(lines.size(), 2u) << got.out;
        EXPECT_TRUE(is_trace_line(lines[0]));
        EXPECT_EQ(lines[1], "Pass mem test\n");
        for (unsigned k = 0; k < 4; ++k) {
            const bool started = std::find(c.failing.begin(), c.failing.end(), k) == c.failing.end();
            // The last word of each share (the bus tests never write it).
            const uint8_t* last = memory.base() + (k + 1) * memory.bytes() / 4 - 4;
            // Shares are 16 KiB, so these words lie at 16380, 32764, 49148 and 65532. A share
            // whose worker ran ends with the inverted fill value, the others still hold four
            // sentinel bytes.
            EXPECT_EQ(peek(last), started ? 0xAAAAAAAAu : 0xEEEEEEEEu) << "share " << k;
        }
    }
}

struct WorkerRun {
    void* (*entry)(void*) = nullptr;
    void* arg = nullptr;
    // Set by the worker's thread and polled by the starting one, hence atomic.
    std::atomic<bool> done{false};
};

TEST_F(Memmain, FailureTotalIsKeptAcrossRepetitions)
{
    // Only the first repetition fails (a worker that cannot start); the
    // second passes, yet the running total still fails it.
    AliasedArea memory(16);
    FailingStart::failing = {0};
    FailingStart::calls = 0;
    set_engine_hooks({.start_thread = FailingStart::start});
    run_state().num_cores = 2;
    Captured got;
    EXPECT_EQ(run(memory.bytes(), memory.base(), 2, TEST_SPECIFIC, &got), -1);
    const std::vector<std::string> lines = lines_of(got.out);
    ASSERT_EQ(lines.size(), 3u) << got.out;
    EXPECT_TRUE(is_trace_line(lines[0]));
    EXPECT_TRUE(is_trace_line(lines[1]));
    EXPECT_EQ(lines[2], "Pass mem test\n");
    // Two workers in two repetitions: the failed start in the first doesn't keep the second from
    // starting both of its workers.
    EXPECT_EQ(FailingStart::calls, 4u);
}

// A thread start that returns only once the worker has finished.
struct FinishedStart {
    using Run = WorkerRun;
    static inline Run runs[MAX_WORKERS];
    static inline unsigned calls = 0;
    static void* trampoline(void* p)
    {
        Run* run = static_cast<Run*>(p);
        run->entry(run->arg);
        run->done = true;
        return nullptr;
    }
    static int start(pthread_t* thread, void* (*entry)(void*), void* arg)
    {
        // Each start takes its own entry, so `calls` must be cleared before a pass, and the starts
        // until the next clearing must not exceed MAX_WORKERS.
        Run& run = runs[calls++];
        run.entry = entry;
        run.arg = arg;
        // Cleared before the thread exists: an old true would end the wait at once, and clearing
        // it after the start could wipe out the worker's own true and leave the loop below
        // spinning for good.
        run.done = false;
        const int err = pthread_create(thread, nullptr, trampoline, &run);
        // A failed start has no worker to set `done`, so the error must end the loop. Yielding
        // lets the worker run even on a single processor.
        while (err == 0 && !run.done)
            sched_yield();
        return err;
    }
};

// Every worker is done before its start returns, so all three have finished by the time the last
// one is started. A wait that needs to see a worker finish after it began would hang here rather
// than fail a check.
TEST_F(Memmain, WorkersThatFinishBeforeTheWaitStillEndIt)
{
    AliasedArea memory(16);
    FinishedStart::calls = 0;
    // The counting thermal hook from SetUp() is expected to stay in force beside this one: a
    // reading is still counted at the end.
    set_engine_hooks({.start_thread = FinishedStart::start});
    run_state().num_cores = 3;
    Captured got;
    EXPECT_EQ(run(memory.bytes(), memory.base(), 1, TEST_ARITHMETIC, &got), 0);
    EXPECT_EQ(got.out, "Pass mem test\n");
    EXPECT_EQ(FinishedStart::calls, 3u);
    EXPECT_EQ(thermal_readings, 1);
}

TEST(TestSequence, CountsTheFailedTestsOfTheSelection)
{
    // A share big enough for the table test, with pages 3 and 5 aliased: the
    // three fill tests fail, the table test (whose table and copies lie
    // elsewhere) passes.
    EngineEnv env;
    AliasedArea memory(TABLE_TEST_FOOTPRINT / PAGE + 1, {{3, 5}});
    struct Case {
        TestSelect selection;
        int failed;
    };
    // The result is the number of failed tests, so TEST_ALL gives the sum of the four single
    // selections, 1 + 1 + 1 + 0. The values 5 and -1 select nothing and so count no failure.
    const Case cases[] = {{TEST_ALL, 3},
                          {TEST_ARITHMETIC, 1},
                          {TEST_SPECIFIC, 1},
                          {TEST_RANDOM, 1},
                          {TEST_TABLE, 0},
                          {static_cast<TestSelect>(5), 0},
                          {static_cast<TestSelect>(-1), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("selection " + std::to_string(c.selection));
        // No sequence returns -1, so a result that was never assigned can't pass for a count.
        int failed = -1;
        capture_output([&] { failed = ddr_test_sequence(memory.base(), TABLE_TEST_FOOTPRINT, c.selection); });
        EXPECT_EQ(failed, c.failed);
    }
}

TEST(TestSequence, UnknownSelectionTouchesNothing)
{
    // Four pages are enough, since no test is to run; with nothing to report, the case needs
    // neither a log nor a capture.
    AliasedArea memory(4);
    memset(memory.base(), SENTINEL, memory.bytes());
    EXPECT_EQ(ddr_test_sequence(memory.base(), memory.bytes(), static_cast<TestSelect>(17)), 0);
    std::vector<uint8_t> untouched(memory.bytes(), SENTINEL);
    EXPECT_EQ(memcmp(untouched.data(), memory.base(), memory.bytes()), 0);
}

}  // namespace
