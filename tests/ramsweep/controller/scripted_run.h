// The whole program in a forked child, from the state of a program start
// (every subsystem reset) whatever the test process did before, with the
// keys, the clock, the screen, the slot pass and the restart replaced by a
// script and a recorder. Every
// call of a replaced function becomes one line of the transcript:
//   "wait <timeout ms>", "redraw <selected row>", "msg <1>|<2>|<3>|<4>"
//   (absent texts as "-"), "status <text>", "pass slot=<index> size=<bytes>
//   loops=<n> select=<n>", "screen_init", "screen_close",
//   "restart log_open=<0|1> pagemap_fd=<fd> memcount=<n> interrupt_logged=<0|1>"
// and at the end of each run "exit rc=<result> cycle=<n> errors=<n>".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "device_root.h"

struct Script {
    std::vector<std::string> args;  // the command line after the program name
    std::vector<int> events;        // what keys_wait returns, in order
    std::vector<int> pass_results;  // what memmain returns, by call; 0 beyond
    int pass_ms = 0;                // fake time one slot pass takes
    int screen_init_result = 0;
    // screen_init also lays a page map file into the fixture's /proc/<pid>,
    // so that the run start opens one.
    bool fixture_pagemap = false;
    // The engine's own slot pass instead of the recorder (no "pass" lines).
    bool real_engine = false;
    // keys_wait really waits (and returns EVENT_NONE) on the real clock, for
    // as long as the child lives: for runs ended by a signal.
    bool real_waits = false;
    // The wall clock is set by `wall_clock_step_s` seconds (back when
    // negative) during the wait of this index (0 = the first wait), as a
    // person or a network time sync sets the date; -1: never.
    int wall_clock_step_at_wait = -1;
    long long wall_clock_step_s = 0;
    // Runs of the program one after the other in the child, each from the
    // subsystems' reset, the script's events going on where the run before
    // left them.
    int runs = 1;
};

struct RunResult {
    ChildResult exit;
    std::vector<std::string> transcript;
    std::string out;  // standard output
    std::string log;  // the test log after the run

    // Transcript lines that begin with `prefix`.
    std::vector<std::string> lines(const std::string& prefix) const;
    size_t count(const std::string& prefix) const { return lines(prefix).size(); }
    // Position of the first transcript line equal to `line`, or -1.
    int index_of(const std::string& line) const;
};

class ScriptedRun {
public:
    ScriptedRun(const DeviceRoot& root, const Script& script);
    pid_t pid() const { return child_->pid(); }
    // Whether the transcript has a line beginning with `prefix` yet.
    bool has(const std::string& prefix) const;
    RunResult finish(int timeout_ms = 20000);

private:
    const DeviceRoot& root_;
    TempDir dir_;
    std::string transcript_path_;
    std::unique_ptr<Child> child_;
};

inline RunResult run_script(const DeviceRoot& root, const Script& script)
{
    ScriptedRun run(root, script);
    return run.finish();
}

// The fixture of the tests that run the whole program: a fixture root with
// the /cache that holds the test log and, when `available_mb` is given, a
// /proc/meminfo with that much free plus cached memory.
class ProgramTest : public ::testing::Test {
protected:
    explicit ProgramTest(int available_mb = 0) : available_mb_(available_mb) {}
    void SetUp() override;
    void set_available_mb(int mb) const;

    DeviceRoot root;

private:
    int available_mb_;
};

// Lines of the test log that hold a cycle record, as their cycle numbers.
std::vector<int> logged_cycles(const std::string& log);
