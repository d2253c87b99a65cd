/*
 * Starts a program with its output on two pipes and collects what it writes while waiting for it
 * to end. Process::wait hands reap_child a callback that empties both pipes on each round, so
 * output and exit status are gathered in one loop. After the wait the pid is cleared, and the
 * destructor kills and reaps only a child that was never waited for.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PROGRAM_LAUNCHER
#define PROGRAM_LAUNCHER ""
#endif

namespace {

std::vector<std::string> launcher_words()
{
    std::vector<std::string> words;
    std::istringstream in(PROGRAM_LAUNCHER);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Reads until end of file or, as the parent's ends do not block, until the pipe is empty for now.
void drain(int fd, std::string& into)
{
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        into.append(buf, static_cast<size_t>(n));
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::function<void()>& in_child)
{
    std::vector<std::string> words = launcher_words();
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    // The pointers refer to the strings in words, which must not change from here until the exec.
    for (std::string& w : words)
        args.push_back(w.data());
    args.push_back(nullptr);

    int out[2], err[2];
    // The copies that dup2 puts on 1 and 2 do not inherit close-on-exec, so the program keeps just
    // those and the original pipe ends close at the exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        abort();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (in_child)
            in_child();
        execv(args[0], args.data());
        _exit(127);
    }
    // A write end left open here would keep the pipes from ever reporting end of file.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

Process::~Process()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

void Process::kill(int sig)
{
    if (pid_ > 0)
        ::kill(pid_, sig);
}

ExitState reap_child(pid_t pid, int timeout_ms, const std::function<void()>& between)
{
    ExitState state;
    long long deadline = now_ms() + timeout_ms;
    int status = 0;
    for (;;) {
        // The status is asked for before the callback runs, so the callback gets one more turn
        // after the child has ended.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (between)
            between();
        if (done == pid)
            break;
        if (now_ms() >= deadline) {
            kill(pid, SIGKILL);
            // The child may end by itself just before the signal, so timed_out can come with an
            // ordinary exit status.
            waitpid(pid, &status, 0);
            state.timed_out = true;
            break;
        }
        usleep(2000);
    }
    if (WIFEXITED(status))
        state.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        state.signal = WTERMSIG(status);
    return state;
}

ProcessResult Process::wait(int timeout_ms)
{
    ProcessResult result;
    // A pipe holds a limited amount. A child that fills it blocks in write and would never exit if
    // nothing were read until its end.
    static_cast<ExitState&>(result) = reap_child(pid_, timeout_ms, [&] {
        drain(out_fd_, result.out);
        drain(err_fd_, result.err);
    });
    pid_ = -1;
    // After a timeout this picks up what the child wrote between the last round and the kill.
    drain(out_fd_, result.out);
    drain(err_fd_, result.err);
    return result;
}

ProcessResult run_program(const std::vector<std::string>& argv, int timeout_ms)
{
    Process p(argv);
    return p.wait(timeout_ms);
}

bool wait_until_impl(bool (*predicate)(void*), void* ctx, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    while (!predicate(ctx)) {
        if (now_ms() >= deadline)
            return false;
        usleep(10000);
    }
    return true;
}
