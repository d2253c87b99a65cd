/*
 * Forks a child that runs a function and exits with its result, while the parent keeps the pid to
 * signal and reap it. A Child is finished either by wait(), which reaps it and clears pid_, or by
 * the destructor, which kills and reaps it.
 */
#include "child_process.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

Child::Child(const std::function<int()>& body, const std::string& stdout_path)
{
    // Output still buffered here would be duplicated by the fork and written by both processes.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ != 0)
        return;
    if (!stdout_path.empty()) {
        int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            close(fd);
        }
        fd = open((stdout_path + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
    }
    int rc = body();
    fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the parent, hence the
    // flush above. A result of -1 becomes 255.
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

ChildExit Child::wait(int timeout_ms)
{
    ChildExit result = reap_child(pid_, timeout_ms);
    // Keeps kill() and the destructor from signalling a pid that the system may have reused.
    pid_ = -1;
    return result;
}

bool drop_capability(int capability)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // Each word covers 32 capabilities: number 37 is bit 5 of word 1.
    unsigned word = static_cast<unsigned>(capability) / 32;
    unsigned bit = 1u << (static_cast<unsigned>(capability) % 32);
    data[word].effective &= ~bit;
    data[word].permitted &= ~bit;
    data[word].inheritable &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

long locked_kb()
{
    FILE* f = fopen("/proc/self/status", "re");
    if (f == nullptr)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "VmLck: %ld kB", &kb) == 1)
            break;
    }
    fclose(f);
    return kb;
}
