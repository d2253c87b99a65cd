// Runs a program of this build as a child process, through the build's
// launcher (the user-mode emulator in the ARM build).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct ExitState {
    int exit_status = -1;  // 0..255, or -1 when it did not exit by itself
    int signal = 0;        // signal that ended it, if any
    bool timed_out = false;
};

// Reaps the child `pid`, waiting at most `timeout_ms` and killing it then;
// `between` runs every few milliseconds while it waits.
ExitState reap_child(pid_t pid, int timeout_ms, const std::function<void()>& between = nullptr);

struct ProcessResult : ExitState {
    std::string out;  // standard output
    std::string err;  // standard error
};

class Process {
public:
    // Starts `argv` (argv[0] is the program path) with output captured.
    // `in_child`, when given, runs in the child just before the exec (to
    // enter a namespace or a chroot, say); it may _exit to give up.
    explicit Process(const std::vector<std::string>& argv, const std::function<void()>& in_child = nullptr);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void kill(int sig);
    // Waits at most `timeout_ms`; a child still running then is killed.
    ProcessResult wait(int timeout_ms = 30000);

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// Starts, waits, returns.
ProcessResult run_program(const std::vector<std::string>& argv, int timeout_ms = 30000);

// Sleeps until `predicate` holds or `timeout_ms` passes; returns whether it held.
template <typename Predicate>
bool wait_until(Predicate predicate, int timeout_ms);
bool wait_until_impl(bool (*predicate)(void*), void* ctx, int timeout_ms);
template <typename Predicate>
bool wait_until(Predicate predicate, int timeout_ms)
{
    return wait_until_impl([](void* p) { return (*static_cast<Predicate*>(p))(); }, &predicate, timeout_ms);
}
