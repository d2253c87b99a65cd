// The program as a whole, started as its own process against a fixture tree,
// with real files and real inotify.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child.h"
#include "device_root.h"
#include "pkgfeed/feeder.h"
#include "platform/klog.h"

// The rooted pkgfeed this test executable runs: its build's, or the Release
// one (add_unit_test PROGRAMS).
extern const char* const PKGFEED_ROOTED;

namespace {

const char* const UPDATING = "<6>pkgfeed: updating packages list\n";
const char* const MISSING = "<3>pkgfeed: missing packages.list; retrying\n";

class Pkgfeed : public ::testing::Test {
protected:
    Pkgfeed()
    {
        root.write(KMSG_PATH, "");
        root.write(KERNEL_PACKAGES_PATH, "");
    }

    std::vector<std::string> argv(std::initializer_list<std::string> args) const
    {
        std::vector<std::string> v = {PKGFEED_ROOTED, root.path()};
        v.insert(v.end(), args);
        return v;
    }

    std::string kmsg() const { return root.read(KMSG_PATH); }

    int count(const std::string& record) const
    {
        std::string log = kmsg();
        int n = 0;
        for (size_t at = log.find(record); at != std::string::npos; at = log.find(record, at + 1))
            n++;
        return n;
    }

    bool wait_for(const std::string& record, int times, int timeout_ms = 10000) const
    {
        return wait_until([&] { return count(record) >= times; }, timeout_ms);
    }

    // Replaces the list as the package manager does: a new file renamed over it.
    void replace_list(const std::string& content) const
    {
        write_file(root.at(PACKAGES_LIST_PATH) + ".tmp", content);
        ASSERT_EQ(rename((root.at(PACKAGES_LIST_PATH) + ".tmp").c_str(), root.at(PACKAGES_LIST_PATH).c_str()), 0);
    }

    DeviceRoot root;
};

TEST_F(Pkgfeed, OneCopy)
{
    root.write(PACKAGES_LIST_PATH, "com.example 10001 0\n");
    ChildResult r = run_program(argv({}));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(root.read(KERNEL_PACKAGES_PATH), "com.example 10001 0\n\n");
    EXPECT_EQ(kmsg(), "<6>pkgfeed: sending 21 bytes to kernel...\n");
}

TEST_F(Pkgfeed, MissingListWithoutWatch)
{
    ChildResult r = run_program(argv({}));
    EXPECT_EQ(r.exit_status, 254);  // -ENOENT
    EXPECT_EQ(kmsg(), "<3>pkgfeed: unable to open /data/system/packages.list\n"
                      "<3>pkgfeed: failed to update package list: No such file or directory\n");
}

TEST_F(Pkgfeed, Options)
{
    root.write(PACKAGES_LIST_PATH, "p\n");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"-h"}, 255},
        {{"-x"}, 255},
        {{"-w", "-q"}, 255},
        {{"ignored", "words"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> v = {PKGFEED_ROOTED, root.path()};
        v.insert(v.end(), c.args.begin(), c.args.end());
        ChildResult r = run_program(v);
        EXPECT_EQ(r.exit_status, c.status) << c.args[0];
    }
    // The unknown letter is reported by the option parser alone.
    ChildResult r = run_program(argv({"-h"}));
    EXPECT_NE(r.err.find("invalid option"), std::string::npos) << r.err;
    EXPECT_EQ(count("pkgfeed"), 1);  // only the one copy of the "ignored" case
}

TEST_F(Pkgfeed, WatchCopiesOncePerReplacement)
{
    root.write(PACKAGES_LIST_PATH, "first\n");
    Child feeder(exec_program(argv({"-w", "-w"})));
    ASSERT_TRUE(wait_for("sending 7 bytes", 1));
    EXPECT_EQ(root.read(KERNEL_PACKAGES_PATH), "first\n\n");

    // Writes into the watched file are not copied...
    FILE* f = fopen(root.at(PACKAGES_LIST_PATH).c_str(), "a");
    fputs("appended\n", f);
    fclose(f);
    usleep(500 * 1000);
    EXPECT_EQ(count(UPDATING), 1);

    // ...a new list renamed over it is, once.
    replace_list("second list\n");
    ASSERT_TRUE(wait_for(UPDATING, 2));
    EXPECT_TRUE(wait_for("sending 13 bytes", 1));
    replace_list("third\n");
    ASSERT_TRUE(wait_for(UPDATING, 3));
    usleep(300 * 1000);
    EXPECT_EQ(count(UPDATING), 3);
    EXPECT_EQ(root.read(KERNEL_PACKAGES_PATH).substr(0, 7), "third\n\n");

    feeder.kill(SIGTERM);
    feeder.wait();
}

// The "flags:" line of /proc/PID/fdinfo of every inotify instance the
// process holds, in octal as the kernel writes it.
std::vector<unsigned long> inotify_fd_flags(pid_t pid)
{
    std::vector<unsigned long> flags;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr)
        return flags;
    while (dirent* e = readdir(dir)) {
        char target[64] = {};
        if (readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1) <= 0 ||
            strcmp(target, "anon_inode:inotify") != 0)
            continue;
        std::string info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
        size_t at = info.find("flags:");
        if (at != std::string::npos)
            flags.push_back(strtoul(info.c_str() + at + 6, nullptr, 8));
    }
    closedir(dir);
    return flags;
}

TEST_F(Pkgfeed, WatchKeepsItsInotifyInstanceFromPrograms)
{
    root.write(PACKAGES_LIST_PATH, "p\n");
    Child feeder(exec_program(argv({"-w"})));
    ASSERT_TRUE(wait_for("sending 3 bytes", 1));
    std::vector<unsigned long> flags = inotify_fd_flags(feeder.pid());
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_NE(flags[0] & O_CLOEXEC, 0u) << std::oct << flags[0];
    feeder.kill(SIGTERM);
    feeder.wait();
}

TEST_F(Pkgfeed, WatchWaitsForAMissingList)
{
    Child feeder(exec_program(argv({"-w"})));
    ASSERT_TRUE(wait_for(MISSING, 2, 10000));  // one at start, the next 3 s later
    EXPECT_EQ(count(UPDATING), 0);
    root.write(PACKAGES_LIST_PATH, "late\n");
    ASSERT_TRUE(wait_for(UPDATING, 1, 10000));
    EXPECT_TRUE(wait_for("sending 6 bytes", 1));
    feeder.kill(SIGTERM);
    feeder.wait();
}

// What is at the list's path is not a regular file: a FIFO, whose open
// would wait for a writer that never comes, is refused at once; a
// directory opens and fails its read. Either ends the watch too.
TEST_F(Pkgfeed, AListThatIsNoRegularFileEndsTheCopyAtOnce)
{
    struct Plant {
        const char* what;
        bool fifo;  // else a directory
        int status;
        const char* records;
    };
    const Plant plants[] = {
        {"FIFO", true, 250,  // -ENXIO
         "<3>pkgfeed: unable to open /data/system/packages.list\n"
         "<3>pkgfeed: failed to update package list: No such device or address\n"},
        {"directory", false, 235,  // -EISDIR
         "<3>pkgfeed: failed while reading from /data/system/packages.list\n"
         "<3>pkgfeed: failed to update package list: Is a directory\n"},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.what);
        make_dirs(root.at("/data/system"));
        unlink(root.at(PACKAGES_LIST_PATH).c_str());
        rmdir(root.at(PACKAGES_LIST_PATH).c_str());
        if (p.fifo)
            ASSERT_EQ(mkfifo(root.at(PACKAGES_LIST_PATH).c_str(), 0644), 0);
        else
            ASSERT_EQ(mkdir(root.at(PACKAGES_LIST_PATH).c_str(), 0755), 0);
        for (bool watch : {false, true}) {
            root.write(KMSG_PATH, "");
            std::vector<std::string> v = {PKGFEED_ROOTED, root.path()};
            if (watch)
                v.push_back("-w");
            ChildResult r = run_program(v, 5000);
            const std::string records = std::string(watch ? UPDATING : "") + p.records;
            EXPECT_FALSE(r.timed_out) << records;
            EXPECT_EQ(r.exit_status, p.status) << records;
            EXPECT_EQ(kmsg(), records);
            EXPECT_EQ(root.read(KERNEL_PACKAGES_PATH), "");
        }
    }
}

// A link at the list's path points the kernel at a file of someone's
// choice; the package manager never leaves one there. The copy refuses a
// symbolic link and a second name (a hard link) alike, with or without the
// watch, which then ends like after any failed copy: at start, when the
// link's target is not there yet, and when a link is renamed over a good
// list. The root-only file behind it is never copied.
TEST_F(Pkgfeed, ALinkAtTheListIsAListThatCannotBeOpened)
{
    const std::string secret = root.at("/data/misc/secret");
    root.write("/data/misc/secret", "root only\n");
    chmod(secret.c_str(), 0600);
    const std::string unable = "<3>pkgfeed: unable to open /data/system/packages.list\n";
    const std::string symbolic =
        unable + "<3>pkgfeed: failed to update package list: Too many levels of symbolic links\n";
    const std::string hard = unable + "<3>pkgfeed: failed to update package list: Too many links\n";
    const std::string first_copied = std::string(UPDATING) + "<6>pkgfeed: sending 7 bytes to kernel...\n" + UPDATING;
    struct Case {
        const char* what;
        bool watch;
        bool hard;               // a second name, else a symbolic link
        std::string target;      // of the link
        const char* first_list;  // copied before the link is renamed over it; null: the link is there at start
        std::string records;
        int status;
    };
    const Case cases[] = {
        {"one copy", false, false, secret, nullptr, symbolic, 216},  // -ELOOP
        {"watch, a link at start", true, false, secret, nullptr, UPDATING + symbolic, 216},
        {"watch, a link to a file not there yet", true, false, root.at("/data/misc/not-yet"), nullptr,
         UPDATING + symbolic, 216},
        {"watch, a link renamed over the list", true, false, secret, "first\n", first_copied + symbolic, 216},
        {"one copy, a second name", false, true, secret, nullptr, hard, 225},  // -EMLINK
        {"watch, a second name at start", true, true, secret, nullptr, UPDATING + hard, 225},
        {"watch, a second name renamed over the list", true, true, secret, "first\n", first_copied + hard, 225},
    };
    const std::string list = root.at(PACKAGES_LIST_PATH);
    auto plant = [&](const Case& c, const std::string& at) {
        return c.hard ? link(c.target.c_str(), at.c_str()) : symlink(c.target.c_str(), at.c_str());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root.write(KMSG_PATH, "");
        root.write(KERNEL_PACKAGES_PATH, "");
        unlink(list.c_str());
        make_dirs(root.at("/data/system"));
        if (c.first_list != nullptr)
            root.write(PACKAGES_LIST_PATH, c.first_list);
        else
            ASSERT_EQ(plant(c, list), 0);

        Child feeder(exec_program(
            argv(c.watch ? std::initializer_list<std::string>{"-w"} : std::initializer_list<std::string>{})));
        if (c.first_list != nullptr) {
            ASSERT_TRUE(wait_for("sending 7 bytes", 1));
            const std::string link = list + ".tmp";
            ASSERT_EQ(plant(c, link), 0);
            ASSERT_EQ(rename(link.c_str(), list.c_str()), 0);
        }
        ChildResult r = feeder.wait(10000);

        EXPECT_FALSE(r.timed_out) << kmsg();
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(kmsg(), c.records);
        EXPECT_EQ(root.read(KERNEL_PACKAGES_PATH), c.first_list != nullptr ? std::string(c.first_list) + "\n" : "");
        EXPECT_FALSE(file_exists(root.at("/data/misc/not-yet")));
    }
}

// A list that claims more than one write takes (a sparse file, say) is not
// read: it fails as an allocation that the system refused.
TEST_F(Pkgfeed, AHugeListEndsTheCopyWithoutReadingIt)
{
    root.write(PACKAGES_LIST_PATH, "");
    ASSERT_EQ(truncate(root.at(PACKAGES_LIST_PATH).c_str(), 3LL << 30), 0);
    for (bool watch : {false, true}) {
        SCOPED_TRACE(watch ? "-w" : "one copy");
        root.write(KMSG_PATH, "");
        ChildResult r = run_program(watch ? argv({"-w"}) : argv({}));
        EXPECT_EQ(r.exit_status, 244);  // -ENOMEM
        EXPECT_EQ(kmsg(), std::string(watch ? UPDATING : "") +
                              "<3>pkgfeed: failed to allocate 3221225472 bytes for /data/system/packages.list\n"
                              "<3>pkgfeed: failed to update package list: Cannot allocate memory\n");
        EXPECT_EQ(root.read(KERNEL_PACKAGES_PATH), "");
    }
}

TEST_F(Pkgfeed, WatchEndsWhenACopyFails)
{
    root.write(PACKAGES_LIST_PATH, "p\n");
    unlink(root.at(KERNEL_PACKAGES_PATH).c_str());
    ChildResult r = run_program(argv({"-w"}));
    EXPECT_EQ(r.exit_status, 254);
    EXPECT_EQ(kmsg(), "<6>pkgfeed: updating packages list\n"
                      "<6>pkgfeed: sending 3 bytes to kernel...\n"
                      "<3>pkgfeed: unable to open /proc/fs/sablefs/packages\n"
                      "<3>pkgfeed: failed to update package list: No such file or directory\n");
}

}  // namespace
