// Runs a piece of the program in a forked child, so that its module state,
// signal handlers, limits and privileges start fresh and die with it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "process.h"

// How the child ended.
using ChildExit = ExitState;

class Child {
public:
    // Forks; the child sends its standard output to `stdout_path` and its
    // standard error to `stdout_path`.err (when not empty), runs `body` and
    // exits with its result.
    explicit Child(const std::function<int()>& body, const std::string& stdout_path = "");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void kill(int sig);
    // Waits at most `timeout_ms`; a child still running then is killed.
    ChildExit wait(int timeout_ms = 20000);

private:
    pid_t pid_ = -1;
};

inline ChildExit run_child(const std::function<int()>& body, const std::string& stdout_path = "")
{
    Child child(body, stdout_path);
    return child.wait();
}

// Removes `capability` (CAP_*) from this thread's effective and permitted
// sets; only for a child process.
bool drop_capability(int capability);
// VmLck of this process in kB, -1 when unknown.
long locked_kb();
// AddressSanitizer replaces mlock by a no-op, so locking shows in VmLck only
// in a build without it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool MLOCK_OBSERVABLE = false;
#else
inline constexpr bool MLOCK_OBSERVABLE = true;
#endif
