// The event loop, the menu and the test cycle, driven by scripted keys and a
// fake clock in a child running the whole program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "meminfo_feed.h"
#include "ramsweep/controller/slot_pool.h"
#include "ramsweep/device/keys.h"
#include "ramsweep/device/meminfo.h"
#include "ramsweep/shared/run_log.h"
#include "scripted_run.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr int NONE = EVENT_NONE;
constexpr int POWER_DOWN = EVENT_POWER_KEY_DOWN;
constexpr int POWER_UP = EVENT_POWER_KEY_UP;
constexpr int VOLUP_DOWN = EVENT_VOLUMEUP_KEY_DOWN;
constexpr int VOLUP_UP = EVENT_VOLUMEUP_KEY_UP;
constexpr int VOLDOWN_DOWN = EVENT_VOLUMEDOWN_KEY_DOWN;

const std::string FAREWELL = "msg AU REVOIR!|FAREWELL!|AUF WIEDERSEHEN!|GOODBYE!";
// The tail of a pass line for one slot: 29360128 bytes are 28 * 1024 * 1024, so two slots show up
// as 56 MB and three as 84 MB in the status lines.
const std::string PASS_28MB = " size=29360128 loops=1 select=0";

using EventLoop = ProgramTest;

// The length of each wait in the order the loop asked for them; the number starts after the five
// characters of "wait ".
std::vector<int> waits(const RunResult& run)
{
    std::vector<int> ms;
    for (const std::string& line : run.lines("wait "))
        ms.push_back(atoi(line.c_str() + 5));
    return ms;
}

TEST_F(EventLoop, IdleMenuFollowsTheVolumeKeysAndWrapsAround)
{
    set_available_mb(128);
    Script script;
    // The menu has entries 0 to 4. Two presses down reach entry 2, three up pass 0 and wrap to 4,
    // and one down wraps back to 0. The power key's release comes while entry 0 is selected and
    // must not start the test; the last press up wraps to Quit, which the power key then chooses.
    script.events = {NONE,         VOLDOWN_DOWN, EVENT_VOLUMEDOWN_KEY_UP,
                     VOLDOWN_DOWN, VOLUP_DOWN,   VOLUP_DOWN,
                     VOLUP_DOWN,   VOLDOWN_DOWN, POWER_UP,
                     EVENT_UEVENT, VOLUP_DOWN,   POWER_DOWN};
    RunResult run = run_script(root, script);

    EXPECT_EQ(run.exit.exit_status, 0);
    // One redraw at start-up and one per event, including the timeout, the key release and the
    // uevent, which leave the selection alone.
    EXPECT_THAT(run.lines("redraw "),
                ElementsAre("redraw 0",  // start-up
                            "redraw 0", "redraw 1", "redraw 1", "redraw 2", "redraw 1", "redraw 0", "redraw 4",
                            "redraw 0", "redraw 0", "redraw 0", "redraw 4", "redraw 4"));
    EXPECT_THAT(run.lines("msg -|-|"),
                ElementsAre("msg -|-|Auto-allocate RAM|-", "msg -|-|More memory|-", "msg -|-|Auto-allocate RAM|-",
                            "msg -|-|Run(Auto)/Stop RAM test|-", "msg -|-|Quit|-", "msg -|-|Run(Auto)/Stop RAM test|-",
                            "msg -|-|-|EVENT_POWER_KEY_UP", "msg -|-|Quit|-", "msg -|-|-|EVENT_POWER_KEY_DOWN"));
    // Quit ends the loop without the farewell and without a cycle.
    EXPECT_EQ(run.count(FAREWELL), 0u);
    EXPECT_EQ(run.count("pass "), 0u);
    EXPECT_EQ(run.count("status "), 0u);
    EXPECT_EQ(run.lines("exit ").back(), "exit rc=0 cycle=0 errors=0");
    // The loop never waits longer than the tick.
    EXPECT_THAT(waits(run), ::testing::Each(500));
    // One wait per event: the loop took the whole script and asked for nothing after Quit.
    EXPECT_EQ(waits(run).size(), script.events.size());
}

TEST_F(EventLoop, AnyArgumentStartsTheTestWithoutAKey)
{
    struct Case {
        const char* arg;
        int available_mb;
        const char* limits_line;
        size_t passes;  // in the first cycle
    };
    // The rows without a slot limit get 128 MB, too little for even one slot, so their first cycle
    // has no passes. With 1024 MB the slot limit alone decides: 3 slots, 3 passes.
    const Case cases[] = {
        {"0", 128, "max_cycles=0 max_memcount=0\n", 0},
        {"text", 128, "max_cycles=0 max_memcount=0\n", 0},
        {"-7", 128, "max_cycles=0 max_memcount=0\n", 0},
        {":3", 1024, "max_cycles=0 max_memcount=3\n", 3},
        {"1234567890123:45", 1024, "max_cycles=2147483647 max_memcount=4\n", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        set_available_mb(c.available_mb);
        Script script;
        script.args = {c.arg};
        script.events = {POWER_DOWN};  // stops the running test
        RunResult run = run_script(root, script);

        EXPECT_EQ(run.exit.exit_status, 0);
        EXPECT_THAT(run.out, HasSubstr(std::string("PAGE_SIZE=4096\n") + c.limits_line));
        int started = run.index_of("status Running...");
        ASSERT_GE(started, 0);
        EXPECT_LT(started, run.index_of("wait 500"));  // no key was waited for
        // The argument acts as a press of the power key on entry 0: the transcript shows the same
        // event message before the test starts, although the script has not delivered a key yet.
        EXPECT_EQ(run.transcript[static_cast<size_t>(started) - 2], "msg -|-|-|EVENT_POWER_KEY_DOWN");
        EXPECT_EQ(run.transcript[static_cast<size_t>(started) - 1], "msg Run the test.|-|-|-");
        EXPECT_EQ(run.count("pass "), c.passes);
        EXPECT_EQ(run.count(FAREWELL), 1u);
        // The first cycle runs before the first wait, so a stop delivered by that wait still
        // leaves one cycle counted.
        EXPECT_EQ(run.lines("exit ").back(), "exit rc=0 cycle=1 errors=0");
    }
}

TEST_F(EventLoop, CycleLimitEndsTheRunAfterItsLastCycle)
{
    set_available_mb(1024);
    Script script;
    script.args = {"5:3"};
    // Five cycles have four waits between them; the limit ends the run straight after the fifth
    // cycle, without another wait.
    script.events = {NONE, NONE, NONE, NONE};
    // Three passes of 700 ms make a cycle of 2100 ms, over four ticks long. Ticks missed that way
    // must not pile up or shorten the next wait.
    script.pass_ms = 700;  // every cycle outlasts the tick
    RunResult run = run_script(root, script);

    EXPECT_EQ(run.exit.exit_status, 0);
    EXPECT_THAT(run.out, HasSubstr("max_cycles=5 max_memcount=3\n"));
    std::vector<std::string> passes;
    for (int cycle = 0; cycle < 5; cycle++) {
        for (int slot = 0; slot < 3; slot++)
            passes.push_back("pass slot=" + std::to_string(slot) + PASS_28MB);
    }
    EXPECT_THAT(run.lines("pass "), ElementsAreArray(passes));
    // The slots are allocated in the first cycle and kept, so the allocation is reported once and
    // not per cycle.
    EXPECT_THAT(run.lines("status "), ElementsAre("status Running...", "status 84 MB allocated in 3 slots"));
    EXPECT_THAT(logged_cycles(run.log), ElementsAre(0, 4));
    EXPECT_EQ(run.lines("exit ").back(), "exit rc=0 cycle=5 errors=0");
    // The overdue tick runs once after each cycle and the wait is a full tick.
    EXPECT_THAT(waits(run), ElementsAre(500, 500, 500, 500));
    EXPECT_EQ(run.count("restart "), 1u);
}

// The local time stamp that a cycle record written at `t` begins with.
std::string record_stamp(time_t t)
{
    tm local{};
    localtime_r(&t, &local);
    char stamp[48];
    // The text after the time is copied literally, so the result can be compared with a log line
    // cut off just behind its '#', before the cycle number.
    strftime(stamp, sizeof stamp, "%Y%m%d-%H:%M:%S -- Test Cycle#", &local);
    return stamp;
}

TEST_F(EventLoop, SettingTheDateMidRunDelaysNoTimerAndMovesOnlyTheLogStamps)
{
    struct Case {
        const char* what;
        long long step_s;
    };
    const Case cases[] = {
        {"set back a minute", -60},
        {"set back ten years, as a first network time sync can", -10LL * 365 * 24 * 3600},
        {"set forward an hour", 3600},
    };
    set_available_mb(1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one root and the log is appended to, so records of the previous case
        // would be counted again.
        write_file(root.at(RUN_LOG_PATH), "");
        Script script;
        script.args = {"3:1"};
        // More events than needed: three cycles have only two waits between them, and the check on
        // waits() below proves that the rest go unused.
        script.events = {NONE, NONE, NONE, NONE};
        script.wall_clock_step_at_wait = 0;  // between cycles 0 and 1
        script.wall_clock_step_s = c.step_s;
        RunResult run = run_script(root, script);

        EXPECT_EQ(run.lines("exit ").back(), "exit rc=0 cycle=3 errors=0");
        // A tick timed by the wall clock would come a minute late after the first case's step, and
        // at once after a step forward.
        EXPECT_THAT(waits(run), ElementsAre(500, 500)) << "the tick keeps its 500 ms";
        // Cycle 0 is logged at the scripted start, 1700000000.25 s; cycle 2
        // a second later on the wall clock as set.
        std::vector<std::string> stamps;
        std::istringstream log(run.log);
        for (std::string line; std::getline(log, line);) {
            if (line.find("-- Test Cycle#") != std::string::npos)
                stamps.push_back(line.substr(0, line.find("#") + 1));
        }
        // With three cycles only 0 and 2 are logged. Two ticks of 500 ms put cycle 2 one second
        // after the start, so setting the clock back 60 s stamps it 1699999941.
        EXPECT_THAT(stamps, ElementsAre(record_stamp(1700000000), record_stamp(1700000001 + c.step_s)));
    }
}

TEST_F(EventLoop, LogsEveryTenthCycleAndTheLastOnce)
{
    set_available_mb(1024);
    struct Case {
        unsigned cycles;
        std::vector<int> logged;
    };
    // The last cycle is count - 1. Of 25 cycles that is 24, logged in addition to the tens; of 21
    // it is 20, which is due on both grounds and must still appear once.
    const Case cases[] = {
        {1, {0}},
        {11, {0, 10}},
        {21, {0, 10, 20}},
        {25, {0, 10, 20, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cycles);
        write_file(root.at(RUN_LOG_PATH), "");
        Script script;
        // One slot makes one pass per cycle, so the number of passes checked below equals the
        // number of cycles.
        script.args = {std::to_string(c.cycles) + ":1"};
        // There is no wait after the last cycle; a single cycle needs no events at all.
        script.events.assign(c.cycles - 1, NONE);
        RunResult run = run_script(root, script);
        EXPECT_EQ(run.count("pass "), c.cycles);
        EXPECT_THAT(logged_cycles(run.log), ElementsAreArray(c.logged));
    }
}

TEST_F(EventLoop, StopQueuedBehindOtherEventsWaitsOneCyclePerEvent)
{
    set_available_mb(1024);
    Script script;
    // No cycle limit, so only the power key can end this run.
    script.args = {"0:1"};
    script.events = {VOLUP_DOWN, VOLUP_UP, VOLDOWN_DOWN, POWER_UP, POWER_DOWN};
    RunResult run = run_script(root, script);

    EXPECT_EQ(run.exit.exit_status, 0);
    // The first cycle, then one for each event before the stop.
    EXPECT_EQ(run.count("pass "), 5u);
    EXPECT_EQ(run.lines("exit ").back(), "exit rc=0 cycle=5 errors=0");
    // Volume keys change nothing while the test runs.
    EXPECT_THAT(run.lines("redraw "), ::testing::Each("redraw 0"));
    // In the idle menu the script's first press up would select Quit and its press down would wrap
    // to "Run(Auto)/Stop RAM test". These prefixes catch that entry and "Auto-allocate RAM".
    EXPECT_EQ(run.count("msg -|-|R"), 0u);
    EXPECT_EQ(run.count("msg -|-|A"), 0u);
    // The farewell comes after the last pass, is drawn, and no cycle follows.
    int farewell = run.index_of(FAREWELL);
    // The lines before and after the farewell are read next, so it must exist and must not be the
    // first.
    ASSERT_GT(farewell, 0);
    EXPECT_EQ(run.transcript[static_cast<size_t>(farewell) - 1], "msg -|-|-|EVENT_POWER_KEY_DOWN");
    EXPECT_EQ(run.transcript[static_cast<size_t>(farewell) + 1], "redraw 0");
    // rfind with position 0 matches only at the start of the line, so this looks for lines that
    // begin with "pass ".
    for (size_t i = static_cast<size_t>(farewell); i < run.transcript.size(); i++)
        EXPECT_NE(run.transcript[i].rfind("pass ", 0), 0u) << run.transcript[i];
    EXPECT_EQ(run.count("restart "), 1u);
}

TEST_F(EventLoop, EmptyPoolFillsItselfInTheFirstCycleUntilMemoryRunsShort)
{
    // Each check of free memory takes the next value. 400, 400 and 300 MB allow a slot each and
    // 128 ends the filling, which gives 3 slots and, over two cycles, 6 passes.
    MeminfoFeed feed(root.at(MEMINFO_PATH), {400, 400, 300, 128});
    Script script;
    script.args = {"2"};
    script.events = {NONE};
    RunResult run = run_script(root, script);

    EXPECT_THAT(run.lines("status "), ElementsAre("status Running...", "status 84 MB allocated in 3 slots"));
    EXPECT_EQ(run.count("pass "), 6u);
    EXPECT_EQ(feed.readings(), 4);  // the second cycle does not allocate
    EXPECT_EQ(run.lines("exit ").back(), "exit rc=0 cycle=2 errors=0");
}

TEST_F(EventLoop, NothingToAllocateShowsZeroSlotsAndStillCountsTheCycle)
{
    set_available_mb(128);
    Script script;
    script.args = {"3"};
    script.events = {NONE, NONE};
    RunResult run = run_script(root, script);

    // A pool that is still empty is tried again in every cycle, so the allocation is reported
    // three times here, unlike in a run that got its slots in the first cycle.
    EXPECT_THAT(run.lines("status "),
                ElementsAre("status Running...", "status 0 MB allocated in 0 slots", "status 0 MB allocated in 0 slots",
                            "status 0 MB allocated in 0 slots"));
    EXPECT_EQ(run.count("pass "), 0u);
    EXPECT_THAT(logged_cycles(run.log), ElementsAre(0, 2));
    EXPECT_THAT(run.log, HasSubstr("memsize=0, cycles=2, errcnt=0"));
    EXPECT_EQ(run.lines("exit ").back(), "exit rc=0 cycle=3 errors=0");
}

TEST_F(EventLoop, EveryFailingPassCountsOneError)
{
    set_available_mb(1024);
    Script script;
    script.args = {"2:2"};
    script.events = {NONE};
    // Results are used in pass order, two per cycle: -1 and 0 give one error in cycle 0, -2 and 5
    // two more in cycle 1. Any nonzero result counts as one error, whatever its sign or size.
    script.pass_results = {-1, 0, -2, 5};
    RunResult run = run_script(root, script);

    EXPECT_EQ(run.lines("exit ").back(), "exit rc=0 cycle=2 errors=3");
    EXPECT_THAT(run.log, HasSubstr("Test Cycle#    0, settings"));
    EXPECT_THAT(run.log, HasSubstr("memsize=56, cycles=0, errcnt=1"));
    EXPECT_THAT(run.log, HasSubstr("memsize=56, cycles=1, errcnt=3"));
    // Each pass is followed by a redraw.
    for (size_t i = 0; i < run.transcript.size(); i++) {
        if (run.transcript[i].rfind("pass ", 0) == 0) {
            EXPECT_EQ(run.transcript[i + 1], "redraw 0");
        }
    }
}

TEST_F(EventLoop, MenuActionsChangeThePoolWhileIdle)
{
    // This text comes back in the status line shown after a slot is added.
    root.write("/sys/ram/info", "LPDDR3 2GB\n");
    // Readings: the first auto-allocation (two slots), two "more", the second
    // auto-allocation.
    MeminfoFeed feed(root.at(MEMINFO_PATH), {300, 300, 100, 300, 100, 100});
    Script script;
    // The selection goes from 0 to 1, 2 and 3 by single presses down, then back up to 1, and
    // finally from 1 through 0 to Quit at 4. A repeated power key acts again on the same entry.
    script.events = {
        VOLDOWN_DOWN, POWER_DOWN,                                      // auto-allocate: 2 slots
        VOLDOWN_DOWN, POWER_DOWN, POWER_DOWN,                          // more memory: one slot, then too little memory
        VOLDOWN_DOWN, POWER_DOWN, POWER_DOWN, POWER_DOWN, POWER_DOWN,  // less memory, once too often
        VOLUP_DOWN,   VOLUP_DOWN, POWER_DOWN,                          // auto-allocate with too little memory
        VOLUP_DOWN,   VOLUP_DOWN, POWER_DOWN,                          // quit
    };
    RunResult run = run_script(root, script);

    EXPECT_EQ(run.exit.exit_status, 0);
    // Eight actions come before Quit but only five report a status: the second "more", the fourth
    // removal and the second auto-allocation change nothing and show none.
    EXPECT_THAT(run.lines("status "),
                ElementsAre("status 56 MB allocated in 2 slots", "status LPDDR3 2GB: 3 slots",
                            "status Removed: 2 slots", "status Removed: 1 slots", "status Removed: 0 slots"));
    EXPECT_THAT(run.lines("msg A"), ElementsAre("msg Add more memory.|-|-|-", "msg Add more memory.|-|-|-"));
    EXPECT_EQ(run.count("msg Remove memory.|-|-|-"), 4u);
    EXPECT_THAT(run.out, HasSubstr("Auto-allocating memory Auto-allocating memory "));
    EXPECT_EQ(run.count("pass "), 0u);
    // Each auto-allocation reads until memory runs short, 3 times and then once, and each "more"
    // reads once. Removing memory takes no reading.
    EXPECT_EQ(feed.readings(), 6);
    EXPECT_EQ(run.lines("restart ").back(), "restart log_open=0 pagemap_fd=-1 memcount=0 interrupt_logged=0");
}

}  // namespace
