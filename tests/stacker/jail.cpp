#include "jail.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files.h"
#include "mount_namespace.h"

// The stacker this test executable runs: its build's, or the Release one
// (add_unit_test PROGRAMS).
extern const char* const STACKER_PATH;

namespace {

// Host directories the programs of either build may load files from; the
// others at the top of a merged-/usr system are links into /usr.
constexpr const char* SYSTEM_ENTRIES[] = {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
constexpr const char* JAILED_PROGRAM = "/stacker";
constexpr int RUN_TIMEOUT_MS = 20000;
constexpr int SETUP_FAILED = 125;

// In the child: report the failed step on its standard error and give up.
[[noreturn]] void setup_failed(const char* step)
{
    // Taken first, because the writes below may change errno.
    const char* reason = strerror(errno);
    const char* parts[] = {"jail setup failed: ", step, ": ", reason, "\n"};
    for (const char* part : parts) {
        ssize_t ignored = write(2, part, strlen(part));
        (void)ignored;
    }
    // Unlike exit(), this neither runs the exit handlers nor flushes the stdio buffers copied from
    // the parent by the fork.
    _exit(SETUP_FAILED);
}

void bind_read_only(const char* source, const char* target)
{
    if (mount(source, target, nullptr, MS_BIND, nullptr) != 0)
        setup_failed(target);
    // Linux ignores MS_RDONLY on the call that creates a bind mount, so a second call has to
    // remount it read-only.
    if (mount(nullptr, target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        setup_failed(target);
}

// A one-page tmpfs at `target`, filled up by one file.
void fill_tmpfs(const char* target)
{
    if (mount("tmpfs", target, "tmpfs", 0, "size=4k") != 0)
        setup_failed("tmpfs over /cache");
    std::string filler = std::string(target) + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        setup_failed("filler");
    // Eight blocks of 512 bytes fill the 4096-byte page, and the ninth write fails with ENOSPC.
    char block[512] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    if (errno != ENOSPC)
        setup_failed("filling /cache");
    close(fd);
}

}  // namespace

Jail::Jail() : root_(dir_.at("root"))
{
    make_dirs(root_ + "/cache");
    make_dirs(root_ + "/data");
    make_dirs(root_ + "/proc");
    // A bind mount of a file needs an existing file as its target; run() mounts the program over
    // this empty one.
    write_file(root_ + JAILED_PROGRAM, "");
    for (const char* entry : SYSTEM_ENTRIES) {
        struct stat st;
        // lstat() does not follow links, so a link such as /bin on a merged-/usr system is
        // recreated as a link and only real directories are bound. Entries the host lacks are
        // skipped.
        if (lstat(entry, &st) != 0)
            continue;
        std::string inside = root_ + entry;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlink() adds no terminator, so one byte is kept free for it.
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

ChildResult Jail::run(const std::vector<std::string>& args) const { return start(args)->wait(RUN_TIMEOUT_MS); }

std::unique_ptr<Child> Jail::start(const std::vector<std::string>& args) const
{
    std::vector<std::string> words = {JAILED_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    // Everything the child needs is built before the fork.
    std::vector<std::string> bind_targets;
    for (const std::string& dir : bound_dirs_)
        bind_targets.push_back(root_ + dir);
    std::string proc = root_ + "/proc";
    std::string cache = root_ + "/cache";
    std::string program = root_ + JAILED_PROGRAM;

    return std::make_unique<Child>(exec_program(words, [=, this] {
        const char* step = nullptr;
        if (enter_private_mount_namespace(&step) != 0)
            setup_failed(step);
        for (size_t i = 0; i < bound_dirs_.size(); i++)
            bind_read_only(bound_dirs_[i].c_str(), bind_targets[i].c_str());
        if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            setup_failed("proc");
        if (fd_links_hidden_ && hide_descriptor_links(proc.c_str()) != 0)
            setup_failed("hide /proc/self/fd");
        bind_read_only(STACKER_PATH, program.c_str());
        if (cache_read_only_)
            bind_read_only(cache.c_str(), cache.c_str());
        if (cache_full_)
            fill_tmpfs(cache.c_str());
        if (chroot(root_.c_str()) != 0 || chdir("/") != 0)
            setup_failed("chroot");
        umask(umask_);
    }));
}

bool filesystem_registered(const std::string& name)
{
    std::istringstream list(read_file("/proc/filesystems"));
    for (std::string line; std::getline(list, line);) {
        // A line is either "nodev", a tab and the name, or just a tab and the name, so the name is
        // what follows the last tab.
        size_t tab = line.rfind('\t');
        if (line.substr(tab == std::string::npos ? 0 : tab + 1) == name)
            return true;
    }
    return false;
}

void skip_without_jail()
{
    if (!private_mount_refusal().empty())
        GTEST_SKIP() << private_mount_refusal();
}
