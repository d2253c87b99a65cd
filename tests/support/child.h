// A forked child of the test: a piece of the test itself, or a program of
// this build run through the build's launcher (the user-mode emulator in the
// ARM build). Its standard output and standard error go to files of the
// test's own, which never fill up as a pipe would while the test waits.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "output_capture.h"

struct ChildResult {
    int exit_status = -1;  // 0..255, or -1 when it did not exit by itself
    int signal = 0;        // signal that ended it, if any
    bool timed_out = false;
    std::string out;  // standard output
    std::string err;  // standard error
};

class Child {
public:
    // Forks; the child runs `body` and exits with its result. Module state,
    // signal handlers, limits and privileges the body changes die with it.
    explicit Child(const std::function<int()>& body);
    // A child still running is killed.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void kill(int sig);
    // Waits at most `timeout_ms`; a child still running then is killed.
    ChildResult wait(int timeout_ms = 30000);

private:
    CaptureFile out_;
    CaptureFile err_;
    pid_t pid_ = -1;
};

// A body that runs `argv` (argv[0] is the program path) through the
// launcher. `before_exec`, when given, runs in the child just before the
// exec (to enter a namespace or a chroot, say); it may _exit to give up.
std::function<int()> exec_program(const std::vector<std::string>& argv,
                                  const std::function<void()>& before_exec = nullptr);

// Whether the programs run through a launcher (the user-mode emulator of the
// ARM builds), where every start costs a hundred times more.
bool programs_are_emulated();

// Starts, waits, returns.
ChildResult run_child(const std::function<int()>& body, int timeout_ms = 30000);
inline ChildResult run_program(const std::vector<std::string>& argv, int timeout_ms = 30000)
{
    return run_child(exec_program(argv), timeout_ms);
}

// Sleeps until `predicate` holds or `timeout_ms` passes; returns whether it held.
template <typename Predicate>
bool wait_until(Predicate predicate, int timeout_ms);
bool wait_until_impl(bool (*predicate)(void*), void* ctx, int timeout_ms);
template <typename Predicate>
bool wait_until(Predicate predicate, int timeout_ms)
{
    return wait_until_impl([](void* p) { return (*static_cast<Predicate*>(p))(); }, &predicate, timeout_ms);
}
