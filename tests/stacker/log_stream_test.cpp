// The log of a run with "-d" while its mount hangs, and after it is killed
// there: the earlier log stays whole until the run ends, and a kill leaves
// it so. In a chrooted child, whose mount seam says that it has been
// reached and then waits for ever.
#include "stacker/log_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "files.h"
#include "stacker/stacker_hooks.h"
#include "stacker/stacker_main.h"
#include "temp_dir.h"

namespace {

constexpr const char* EARLIER_LOG = "lines of an earlier run\n";
// No /proc in the tree: the base, a path only root can change, is the mount point.
constexpr const char* RUN_LINES = "no /proc/self/fd: mounting on /base by its path\nMount returns: 0\n";

int reached = -1;  // the pipe the hanging mount writes to

int hanging_mount(const char*, const char*, const char*, unsigned long, const void*)
{
    if (write(reached, "m", 1) != 1)
        _exit(3);
    for (;;)
        pause();
}

int mount_at_once(const char*, const char*, const char*, unsigned long, const void*) { return 0; }

// A /cache whose filesystem has no O_TMPFILE (9p, vfat).
int no_unnamed_files(int, mode_t)
{
    errno = EOPNOTSUPP;
    return -1;
}

std::vector<std::string> cache_names(const std::string& cache)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(cache.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

// In the child: stacker -d -n /base /ovl in the tree, with those seams.
int run_in(const std::string& root, MountFunction mount, int (*open_unnamed)(int, mode_t))
{
    if (chroot(root.c_str()) != 0 || chdir("/") != 0)
        return 77;
    set_stacker_hooks({.mount = mount, .open_unnamed_log = open_unnamed});
    char* argv[] = {const_cast<char*>("stacker"), const_cast<char*>("-d"),   const_cast<char*>("-n"),
                    const_cast<char*>("/base"),   const_cast<char*>("/ovl"), nullptr};
    return stacker_main(5, argv);
}

TEST(LogStream, KilledWhileTheMountHangsTheEarlierLogStays)
{
    struct Case {
        const char* name;
        int (*open_unnamed)(int, mode_t);
        size_t names_after_kill;  // in /cache, the log's own included
    };
    const Case cases[] = {
        {"unnamed file (O_TMPFILE)", nullptr, 1},
        {"named file", no_unnamed_files, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string log = dir.at("cache/stacker.log");
        make_dirs(dir.at("base"));
        write_file(dir.at("ovl/etc/hosts"), "127.0.0.1 localhost\n");
        write_file(log, EARLIER_LOG);
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        reached = pipe_fds[1];
        Child run([&] { return run_in(dir.path(), hanging_mount, c.open_unnamed); });
        close(pipe_fds[1]);
        char byte = 0;
        ssize_t got = read(pipe_fds[0], &byte, 1);
        close(pipe_fds[0]);
        if (got != 1) {
            ChildResult r = run.wait();
            if (r.exit_status == 77)
                GTEST_SKIP() << "no chroot";
            FAIL() << "the run ended before its mount: status " << r.exit_status << ", " << r.err;
        }
        EXPECT_EQ(read_file(log), EARLIER_LOG) << "while the mount hangs";
        run.kill(SIGKILL);
        EXPECT_EQ(run.wait().signal, SIGKILL);
        EXPECT_EQ(read_file(log), EARLIER_LOG) << "after the kill";
        EXPECT_EQ(cache_names(dir.at("cache")).size(), c.names_after_kill);
        // The next run that ends takes the log over and clears what the
        // killed one left.
        ChildResult next = run_child([&] { return run_in(dir.path(), mount_at_once, c.open_unnamed); });
        EXPECT_EQ(next.exit_status, 0) << next.err;
        EXPECT_EQ(read_file(log), RUN_LINES);
        EXPECT_EQ(cache_names(dir.at("cache")), std::vector<std::string>{"stacker.log"});
    }
}

}  // namespace
