#include "jail.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"

#ifndef PROGRAM_LAUNCHER
#define PROGRAM_LAUNCHER ""
#endif

namespace {

// Host directories the programs of either build may load files from; the
// others at the top of a merged-/usr system are links into /usr.
constexpr const char* SYSTEM_ENTRIES[] = {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
constexpr const char* JAILED_PROGRAM = "/stacker";
constexpr int RUN_TIMEOUT_MS = 20000;
constexpr int SETUP_FAILED = 125;

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// In the child: report the failed step on its standard error and give up.
[[noreturn]] void setup_failed(const char* step)
{
    const char* reason = strerror(errno);
    const char* parts[] = {"jail setup failed: ", step, ": ", reason, "\n"};
    for (const char* part : parts) {
        ssize_t ignored = write(2, part, strlen(part));
        (void)ignored;
    }
    _exit(SETUP_FAILED);
}

void bind_read_only(const char* source, const char* target)
{
    if (mount(source, target, nullptr, MS_BIND, nullptr) != 0)
        setup_failed(target);
    if (mount(nullptr, target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        setup_failed(target);
}

void drain(int fd, std::string& into, bool& open)
{
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        into.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
        open = false;
}

}  // namespace

Jail::Jail() : root_(dir_.at("root"))
{
    make_dirs(root_ + "/cache");
    make_dirs(root_ + "/data");
    make_dirs(root_ + "/proc");
    write_file(root_ + JAILED_PROGRAM, "");
    for (const char* entry : SYSTEM_ENTRIES) {
        struct stat st;
        if (lstat(entry, &st) != 0)
            continue;
        std::string inside = root_ + entry;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(entry, target, sizeof target - 1);
            if (n > 0) {
                target[n] = '\0';
                if (symlink(target, inside.c_str()) != 0)
                    abort();
            }
        } else if (S_ISDIR(st.st_mode)) {
            make_dirs(inside);
            bound_dirs_.push_back(entry);
        }
    }
}

std::string Jail::at(const std::string& inside) const { return root_ + inside; }

ProcessResult Jail::run(const std::vector<std::string>& args) const
{
    // Everything the child needs is built before the fork.
    std::vector<std::string> words;
    std::istringstream launcher(PROGRAM_LAUNCHER);
    for (std::string w; launcher >> w;)
        words.push_back(w);
    words.push_back(JAILED_PROGRAM);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> bind_targets;
    for (const std::string& dir : bound_dirs_)
        bind_targets.push_back(root_ + dir);
    std::string proc = root_ + "/proc";
    std::string cache = root_ + "/cache";
    std::string program = root_ + JAILED_PROGRAM;

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        abort();
    pid_t pid = fork();
    if (pid < 0)
        abort();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (unshare(CLONE_NEWNS) != 0)
            setup_failed("unshare");
        // Nothing mounted from here on may propagate back to the machine.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            setup_failed("make / private");
        for (size_t i = 0; i < bound_dirs_.size(); i++)
            bind_read_only(bound_dirs_[i].c_str(), bind_targets[i].c_str());
        if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            setup_failed("proc");
        bind_read_only(STACKER_PATH, program.c_str());
        if (cache_read_only_)
            bind_read_only(cache.c_str(), cache.c_str());
        if (chroot(root_.c_str()) != 0 || chdir("/") != 0)
            setup_failed("chroot");
        execv(argv[0], argv.data());
        setup_failed("exec");
    }
    close(out[1]);
    close(err[1]);

    ProcessResult result;
    bool out_open = true, err_open = true;
    long long deadline = now_ms() + RUN_TIMEOUT_MS;
    while (out_open || err_open) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
            drain(out[0], result.out, out_open);
        if (fds[1].revents != 0)
            drain(err[0], result.err, err_open);
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

bool filesystem_registered(const std::string& name)
{
    std::istringstream list(read_file("/proc/filesystems"));
    for (std::string line; std::getline(list, line);) {
        size_t tab = line.rfind('\t');
        if (line.substr(tab == std::string::npos ? 0 : tab + 1) == name)
            return true;
    }
    return false;
}
