// Start-up and shut-down of the whole program, in a child with a fixture
// root, scripted keys and a recorded restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "meminfo_feed.h"
#include "property_fixture.h"
#include "ramsweep/controller/slot_pool.h"
#include "ramsweep/device/keys.h"
#include "scripted_run.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class Program : public ProgramTest {
protected:
    // Gives each test a meminfo file with 1024 MB free plus cached before its child starts.
    Program() : ProgramTest(1024) {}
};

// Quits from the idle menu: up from row 0 to "Quit", then the power key.
Script quit_at_once()
{
    // Exactly two events: a program that waited a third time would exhaust the script and exit
    // with 99, so a status of 0 also shows that it quit on the power key.
    Script script;
    script.events = {EVENT_VOLUMEUP_KEY_DOWN, EVENT_POWER_KEY_DOWN};
    return script;
}

// Up to six cores give slots of 28 MiB, seven give 32 and eight give 36. A range of twelve,
// "0-11", counts as 8, and the malformed ranges "0--1" and "0--3" count as 1.
TEST_F(Program, StartupPrintsTheLimitsAndSizesSlotsByTheCoreCount)
{
    struct Case {
        const char* present;  // /sys/devices/system/cpu/present, null for none
        int cores;
        int slot_bytes;
    };
    // The case without a file has to stay first: the cases share one fixture root, and a file
    // written by one remains for those after it.
    const Case cases[] = {
        {nullptr, 1, 28 << 20},  {"0-5\n", 6, 28 << 20},  {"0-6\n", 7, 32 << 20},  {"0-7\n", 8, 36 << 20},
        {"0-11\n", 8, 36 << 20}, {"0--1\n", 1, 28 << 20}, {"0--3\n", 1, 28 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cores);
        if (c.present != nullptr)
            root.write("/sys/devices/system/cpu/present", c.present);
        // No events are scripted, so the run must finish its single cycle without waiting for a
        // key; a wait would end it with status 99.
        Script script;
        script.args = {"1:1"};
        RunResult run = run_script(root, script);

        EXPECT_EQ(run.exit.exit_status, 0);
        EXPECT_THAT(run.out, StartsWith("PAGE_SIZE=4096\nmax_cycles=1 max_memcount=1\n"));
        EXPECT_THAT(run.out, HasSubstr("Number of Cores = " + std::to_string(c.cores) + "\n"));
        EXPECT_THAT(run.out, HasSubstr("\nPWRLONGSTATUS=AC=0 USB=0 BATT=0"));
        EXPECT_THAT(run.out, HasSubstr("\nPWRSTATUS=CHGR="));
        // The recorded size ties the core count to what the slot pass really receives: 28 << 20 is
        // 29360128 bytes.
        EXPECT_EQ(run.lines("pass "),
                  std::vector<std::string>{"pass slot=0 size=" + std::to_string(c.slot_bytes) + " loops=1 select=0"});
    }
}

// The fake restart records the state at the moment it is called, so its line shows whether the
// log, the page map and the slots were already released by then.
TEST_F(Program, ShutDownReleasesEverythingBeforeTheRestart)
{
    Script script;
    script.args = {"1:2"};
    // Without a page map to open, pagemap_fd=-1 would hold even if shut-down closed nothing.
    script.fixture_pagemap = true;
    RunResult run = run_script(root, script);

    EXPECT_EQ(run.exit.exit_status, 0);
    std::vector<std::string> ends;
    // The filtered lines keep their transcript order, so the comparison checks the sequence as
    // well as the contents.
    for (const std::string& line : run.transcript) {
        if (line == "screen_close" || line.rfind("restart ", 0) == 0 || line.rfind("exit ", 0) == 0)
            ends.push_back(line);
    }
    EXPECT_EQ(ends, (std::vector<std::string>{"screen_close",
                                              "restart log_open=0 pagemap_fd=-1 memcount=0 interrupt_logged=0",
                                              "exit rc=0 cycle=1 errors=0"}));
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("pagemap already open")));
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("Failed to open pagemap")));
}

// A run that ended leaves nothing that ends the next: after the resets a
// second ramsweep_main in the same process runs its cycles as the first did.
TEST_F(Program, SecondRunInOneProcessRunsItsCyclesAfterTheResets)
{
    Script script;
    script.args = {"1:1"};
    script.runs = 2;
    RunResult run = run_script(root, script);

    EXPECT_EQ(run.exit.exit_status, 0);
    // The exit status covers only the second run, so both results are read from the transcript.
    // cycle=1 appears twice because the count starts afresh; carried over, it would differ.
    EXPECT_EQ(run.lines("exit "),
              (std::vector<std::string>{"exit rc=0 cycle=1 errors=0", "exit rc=0 cycle=1 errors=0"}));
    EXPECT_EQ(run.count("pass "), 2u);
    EXPECT_EQ(run.count("screen_init"), 2u);
}

// The real engine records no "pass" lines, so the evidence comes from standard output and the log.
TEST_F(Program, FirstPassOfTheEngineWritesTheSettingsAndTheSlotToTheLog)
{
    root.write("/sys/devices/system/cpu/present", "0-5\n");  // six workers share the slot
    // The log is expected to show this reading divided by 1000, as ts0=41.
    root.write("/sys/devices/virtual/thermal/thermal_zone0/temp", "41000\n");
    Script script;
    script.args = {"1:1"};
    script.real_engine = true;
    RunResult run = run_script(root, script);

    EXPECT_EQ(run.exit.exit_status, 0);
    EXPECT_EQ(run.lines("exit ").back(), "exit rc=0 cycle=1 errors=0");
    EXPECT_THAT(run.out, HasSubstr("Slot 0x00 Allocated="));
    EXPECT_THAT(run.out, HasSubstr("Pass mem test\n"));
    size_t banner = run.log.find("RAMSWEEP Ver 4.1.0 5/20/2015\nPhone Settings\n");
    size_t slot = run.log.find("Slot 0x00 Allocated=");
    size_t record = run.log.find("-- Test Cycle#    0, settings (");
    // These must come before the order checks: npos is the largest size_t, so a missing record
    // would otherwise pass as lying after the slot line.
    ASSERT_NE(banner, std::string::npos);
    ASSERT_NE(slot, std::string::npos);
    ASSERT_NE(record, std::string::npos);
    EXPECT_LT(banner, slot);
    EXPECT_LT(slot, record);
    // The pass took the thermal reading that the record shows.
    EXPECT_THAT(run.log, HasSubstr("memsize=28, cycles=0, errcnt=0, ts0=41)\n"));
}

TEST_F(Program, UnopenableLogEndsTheProgramBeforeTheScreen)
{
    // SetUp made this directory. Opening a file can create the file but not its parent, so the log
    // cannot be opened.
    rmdir(root.at("/cache").c_str());
    RunResult run = run_script(root, quit_at_once());

    // An exit value of -1 reaches the parent as 255, since only the low eight bits are kept.
    EXPECT_EQ(run.exit.exit_status, 255);
    EXPECT_THAT(run.out, HasSubstr("Fail to open log file: /cache/ramsweep.log\n"));
    EXPECT_EQ(run.count("screen_init"), 0u);
    EXPECT_EQ(run.count("wait "), 0u);
    EXPECT_EQ(run.count("restart "), 0u);
}

// A screen that failed to start is not closed, and the program ends without drawing the menu or
// restarting. The quit events stay unused.
TEST_F(Program, ScreenFailureEndsTheProgramAtOnce)
{
    Script script = quit_at_once();
    script.screen_init_result = -1;
    RunResult run = run_script(root, script);

    EXPECT_EQ(run.exit.exit_status, 255);
    EXPECT_EQ(run.count("screen_init"), 1u);
    EXPECT_EQ(run.count("redraw "), 0u);
    EXPECT_EQ(run.count("screen_close"), 0u);
    EXPECT_EQ(run.count("restart "), 0u);
}

// Only the value "1" counts as booted: thermal-engine is started again and no restart follows.
// Unset and "0" behave alike: thermal-com is stopped too, and the program restarts.
TEST_F(Program, BootCompletionChoosesBetweenThermalResumeAndRestart)
{
    struct Case {
        const char* boot_completed;  // null: the property is unset
        bool restarts;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"1", false, {"ctl.stop=thermal-engine", "ctl.start=thermal-engine"}},
        {nullptr, true, {"ctl.stop=thermal-engine", "ctl.stop=thermal-com"}},
        {"0", true, {"ctl.stop=thermal-engine", "ctl.stop=thermal-com"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.boot_completed != nullptr ? c.boot_completed : "unset");
        // Created anew for each case, so the requests compared below come from that case's run.
        PropertyService properties(root.path());
        ASSERT_TRUE(properties.ok());
        if (c.boot_completed != nullptr)
            properties.set("sys.boot_completed", c.boot_completed);
        RunResult run = run_script(root, quit_at_once());

        EXPECT_EQ(run.exit.exit_status, 0);
        EXPECT_EQ(run.count("restart "), c.restarts ? 1u : 0u);
        std::vector<std::string> thermal;
        // Other property requests are left out, while the order of the thermal ones is kept, so
        // stop must precede start.
        for (const std::string& request : properties.requests()) {
            if (request.find("thermal") != std::string::npos)
                thermal.push_back(request);
        }
        EXPECT_EQ(thermal, c.requests);
    }
}

}  // namespace
