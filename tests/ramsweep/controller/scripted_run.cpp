/*
 * Runs the program in a child process against fakes and turns what it did into a text transcript.
 * The ScriptedRun constructor sets the script pointer and the transcript descriptor before the
 * fork, so the child inherits both. In the child, the fakes take events and pass results from the
 * script by running index, move the fake clocks and append lines to the transcript file. The
 * parent sees this only through that file: has() reads it while the child may still be running,
 * finish() after waiting for the child.
 */
#include "scripted_run.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "files.h"
#include "meminfo_feed.h"
#include "ramsweep/controller/controller.h"
#include "ramsweep/controller/controller_hooks.h"
#include "ramsweep/controller/slot_pool.h"
#include "ramsweep/device/device_hooks.h"
#include "ramsweep/device/keys.h"
#include "ramsweep/device/meminfo.h"
#include "ramsweep/engine/engine_hooks.h"
#include "ramsweep/engine/pagemap.h"
#include "ramsweep/screen/screen_hooks.h"
#include "ramsweep/shared/run_log.h"
#include "ramsweep/shared/run_state.h"
#include "ramsweep/shared/run_status.h"
#include "ramsweep/shared/shared_hooks.h"
#include "ramsweep/shared/wall_clock.h"

namespace {

// State of the child's fakes; set before the fork.
const Script* script = nullptr;
int transcript_fd = -1;
// These three counters are not cleared by run_program, so a second run in the same child continues
// with the next event, pass result and wait index.
size_t next_event = 0;
size_t next_pass = 0;
size_t waits_seen = 0;
timeval fake_now{1700000000, 250000};  // the wall clock
timeval fake_monotonic{5000, 250000};  // seconds since boot

void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The finished line goes out in a single write to a descriptor opened with O_APPEND, so nothing
// stays in a buffer if the child ends abruptly.
void record(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length the full text would have had, so a long text is clamped to 510
    // characters, which leaves room for the newline. No terminator is needed because write takes
    // the length.
    size_t length = std::min(static_cast<size_t>(n), sizeof line - 2);
    line[length++] = '\n';
    ssize_t ignored = write(transcript_fd, line, length);
    (void)ignored;
}

// Carries whole seconds out of the microseconds: 250000 us plus 1500 ms is 1750000 us, so tv_sec
// grows by 1 and tv_usec becomes 750000. Expects ms not to be negative, as the remainder would
// then be able to go below zero.
void advance(timeval& clock, int ms)
{
    long long usec = clock.tv_usec + ms * 1000LL;
    clock.tv_sec += static_cast<time_t>(usec / 1000000);
    clock.tv_usec = static_cast<suseconds_t>(usec % 1000000);
}

// Time passes on both clocks alike; only setting the date parts them.
void advance(int ms)
{
    advance(fake_now, ms);
    advance(fake_monotonic, ms);
}

timeval fake_clock() { return fake_now; }
timeval fake_monotonic_clock() { return fake_monotonic; }

int fake_keys_wait(int timeout_ms)
{
    record("wait %d", timeout_ms);
    // This path leaves before the event list is touched, so a run with real waits cannot exhaust
    // its script.
    if (script->real_waits) {
        poll(nullptr, 0, timeout_ms);
        return EVENT_NONE;
    }
    // A program that waits more often than the script foresees ends here with status 99 instead of
    // looping on; no "exit" line follows.
    if (next_event >= script->events.size()) {
        record("script exhausted");
        _exit(99);
    }
    int event = script->events[next_event++];
    // Only a wait that yields nothing uses up its timeout; a scripted key arrives with no time
    // passed.
    if (event == EVENT_NONE)
        advance(timeout_ms);
    // The index is compared before it is incremented, so 0 is the first wait and -1 never matches.
    // The monotonic clock stays as it is.
    if (static_cast<int>(waits_seen++) == script->wall_clock_step_at_wait)
        fake_now.tv_sec += static_cast<time_t>(script->wall_clock_step_s);
    return event;
}

int fake_screen_init()
{
    record("screen_init");
    if (script->fixture_pagemap) {
        // The directory carries the child's own process id, which exists only after the fork, so
        // the test cannot prepare it beforehand.
        std::string dir = std::string(device_path("/proc").c_str()) + "/" + std::to_string(getpid());
        write_file(dir + "/pagemap", std::string(4096, '\0'));
    }
    return script->screen_init_result;
}

void fake_screen_close() { record("screen_close"); }

void fake_status_redraw(int selected, const MenuEntry*) { record("redraw %d", selected); }

void fake_set_msg_lines(const char* l1, const char* l2, const char* l3, const char* l4)
{
    auto shown = [](const char* text) { return text != nullptr ? text : "-"; };
    record("msg %s|%s|%s|%s", shown(l1), shown(l2), shown(l3), shown(l4));
}

void fake_status_printf(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    record("status %s", text);
}

int fake_memmain(uint32_t size, void* slot, int loops, TestSelect select)
{
    const SlotPool& pool = slot_pool();
    int index = -1;
    // The slot's address differs between runs, so the transcript gets its index in the pool, or -1
    // for a pointer the pool does not hold.
    for (unsigned i = 0; i < pool.memcount; i++) {
        if (pool.slots[i] == slot)
            index = static_cast<int>(i);
    }
    record("pass slot=%d size=%u loops=%d select=%d", index, size, loops, static_cast<int>(select));
    advance(script->pass_ms);
    size_t call = next_pass++;
    return call < script->pass_results.size() ? script->pass_results[call] : 0;
}

// May run on the interruption's reporter thread: no stdio.
void fake_restart()
{
    // Static, so that 64 KiB do not land on the calling thread's stack. One byte is kept back for
    // the terminator strstr needs.
    static char log[1 << 16];
    int interrupt_logged = 0;
    int fd = open(device_path(RUN_LOG_PATH).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, log, sizeof log - 1);
        close(fd);
        if (n > 0) {
            log[n] = '\0';
            interrupt_logged = strstr(log, "Ramsweep Interrupted - SIG=0x") != nullptr;
        }
    }
    record("restart log_open=%d pagemap_fd=%d memcount=%u interrupt_logged=%d", log_stream() != nullptr, pagemap_fd(),
           slot_pool().memcount, interrupt_logged);
}

// Every subsystem as at program start, the fakes installed, then the program.
int run_program(const Script& s)
{
    controller_reset();
    screen_reset();
    device_reset();
    engine_reset();
    shared_reset();
    ControllerHooks hooks;
    hooks.keys_wait = fake_keys_wait;
    hooks.screen_init = fake_screen_init;
    hooks.screen_close = fake_screen_close;
    hooks.status_redraw = fake_status_redraw;
    hooks.set_msg_lines = fake_set_msg_lines;
    hooks.status_printf = fake_status_printf;
    if (!s.real_engine)
        hooks.memmain = fake_memmain;
    set_controller_hooks(hooks);
    set_device_hooks({.restart = fake_restart});
    // With real waits the fake keys do not advance the fake clocks, so the program keeps the real
    // ones.
    if (!s.real_waits)
        set_shared_hooks({.wall_clock = fake_clock, .monotonic_clock = fake_monotonic_clock});

    std::vector<std::string> words = {"ramsweep"};
    words.insert(words.end(), s.args.begin(), s.args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must be complete before this loop and
    // outlive the call. argc leaves out the closing null: one argument gives argc 2 and three
    // entries in argv.
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int rc = ramsweep_main(static_cast<int>(words.size()), argv.data());
    record("exit rc=%d cycle=%u errors=%d", rc, test_status().cycle, test_status().errors);
    return rc;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

}  // namespace

std::vector<std::string> RunResult::lines(const std::string& prefix) const
{
    std::vector<std::string> found;
    for (const std::string& line : transcript) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line);
    }
    return found;
}

int RunResult::index_of(const std::string& line) const
{
    for (size_t i = 0; i < transcript.size(); i++) {
        if (transcript[i] == line)
            return static_cast<int>(i);
    }
    return -1;
}

ScriptedRun::ScriptedRun(const DeviceRoot& root, const Script& s) : root_(root)
{
    transcript_path_ = dir_.at("transcript");
    transcript_fd = open(transcript_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    script = &s;
    child_ = std::make_unique<Child>([&s] {
        int rc = 0;
        // Only the last run's result becomes the child's exit status; earlier ones show in their
        // "exit" lines.
        for (int run = 0; run < s.runs; ++run)
            rc = run_program(s);
        return rc;
    });
    // The child keeps its own copy of the descriptor, so closing this one does not stop its
    // recording.
    close(transcript_fd);
    transcript_fd = -1;
}

bool ScriptedRun::has(const std::string& prefix) const
{
    for (const std::string& line : split_lines(read_file(transcript_path_))) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

RunResult ScriptedRun::finish(int timeout_ms)
{
    RunResult result;
    // The wait comes first, so that the transcript and the log are read after the child's last
    // writes.
    result.exit = child_->wait(timeout_ms);
    result.transcript = split_lines(read_file(transcript_path_));
    result.out = result.exit.out;
    result.log = root_.read(RUN_LOG_PATH);
    return result;
}

void ProgramTest::SetUp()
{
    make_dirs(root.at("/cache"));
    if (available_mb_ > 0)
        set_available_mb(available_mb_);
}

// Half goes to free and half to cached memory, in kB: 1024 MB becomes 524288 kB twice, together
// 1048576 kB.
void ProgramTest::set_available_mb(int mb) const { root.write(MEMINFO_PATH, meminfo_text(mb * 512L, mb * 512L)); }

std::vector<int> logged_cycles(const std::string& log)
{
    std::vector<int> cycles;
    for (const std::string& line : split_lines(log)) {
        size_t at = line.find("-- Test Cycle#");
        // atoi skips the padding and stops at the comma, so "-- Test Cycle#    0, settings ("
        // gives 0.
        if (at != std::string::npos)
            cycles.push_back(atoi(line.c_str() + at + strlen("-- Test Cycle#")));
    }
    return cycles;
}
