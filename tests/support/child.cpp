#include "child.h"

#include <csignal>
#include <ctime>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PROGRAM_LAUNCHER
#define PROGRAM_LAUNCHER ""
#endif

namespace {

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The exec's words and their pointers, made before the fork: a child of a
// test that runs threads must not allocate.
struct ProgramLine {
    std::vector<std::string> words;
    std::vector<char*> argv;
};

}  // namespace

Child::Child(const std::function<int()>& body)
{
    // Text still in stdio buffers would be copied by the fork and written a second time by the
    // child's own flush.
    fflush(nullptr);
    pid_ = fork();
    // The parent leaves here, also when fork failed with -1; wait() then returns a default result.
    if (pid_ != 0)
        return;
    dup2(out_.fd(), STDOUT_FILENO);
    dup2(err_.fd(), STDERR_FILENO);
    int rc = body();
    fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the test, and stdio's
    // flush with them, hence the fflush above. Only the low byte is kept: -1 becomes 255.
    _exit(rc & 0xff);
}

Child::~Child()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void Child::kill(int sig)
{
    if (pid_ > 0)
        ::kill(pid_, sig);
}

ChildResult Child::wait(int timeout_ms)
{
    ChildResult result;
    if (pid_ <= 0)
        return result;  // never started, or reaped already
    long long deadline = now_ms() + timeout_ms;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (now_ms() >= deadline) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            result.timed_out = true;
            break;
        }
        usleep(2000);
    }
    // Once reaped, the number may be given to another process, so no later signal may use it.
    pid_ = -1;
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.out = out_.take();
    result.err = err_.take();
    return result;
}

bool programs_are_emulated() { return PROGRAM_LAUNCHER[0] != '\0'; }

std::function<int()> exec_program(const std::vector<std::string>& argv, const std::function<void()>& before_exec)
{
    // The returned function may be copied, and argv points into the strings of words. Sharing one
    // ProgramLine keeps those pointers valid in every copy.
    auto line = std::make_shared<ProgramLine>();
    std::istringstream launcher(PROGRAM_LAUNCHER);
    for (std::string word; launcher >> word;)
        line->words.push_back(word);
    line->words.insert(line->words.end(), argv.begin(), argv.end());
    // Pointers are taken only when words is complete, since a growing vector moves its strings.
    for (std::string& word : line->words)
        line->argv.push_back(word.data());
    line->argv.push_back(nullptr);
    return [line, before_exec] {
        if (before_exec)
            before_exec();
        // execv returns only on failure.
        execv(line->argv[0], line->argv.data());
        return 127;
    };
}

ChildResult run_child(const std::function<int()>& body, int timeout_ms)
{
    Child child(body);
    return child.wait(timeout_ms);
}

bool wait_until_impl(bool (*predicate)(void*), void* ctx, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    // The predicate is tested before the clock, so even a timeout of 0 gives it one try.
    while (!predicate(ctx)) {
        if (now_ms() >= deadline)
            return false;
        usleep(10000);
    }
    return true;
}
