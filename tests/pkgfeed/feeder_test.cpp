#include "pkgfeed/feeder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "child.h"
#include "device_root.h"
#include "platform/klog.h"

namespace {

// A device with a kernel log and, unless told otherwise, the kernel's file.
class Copy : public ::testing::Test {
protected:
    Copy()
    {
        // Both files must exist before the rest: klog drops its records when it finds no log to
        // open, and the copy does not create the kernel's file.
        root.write(KMSG_PATH, "");
        root.write(KERNEL_PACKAGES_PATH, "");
        klog_init();
        // The "sending" records are level 6, which klog drops at its default level.
        klog_set_level(6);
    }
    ~Copy() override { klog_close(); }

    std::string kmsg() const { return root.read(KMSG_PATH); }

    DeviceRoot root;
};

TEST_F(Copy, ListIsSentWithANewlineInOneWrite)
{
    struct Case {
        std::string list;
        const char* sending;
    };
    const Case cases[] = {
        {"", "<6>pkgfeed: sending 1 bytes to kernel...\n"},
        {"com.example 10001 0 /data/data/com.example default none", "<6>pkgfeed: sending 56 bytes to kernel...\n"},
        {std::string(1000, 'p'), "<6>pkgfeed: sending 1001 bytes to kernel...\n"},
        {std::string(PACKAGES_LIST_MAX_BYTES, 'p'), "<6>pkgfeed: sending 4194304 bytes to kernel...\n"},
    };
    for (const Case& c : cases) {
        root.write(PACKAGES_LIST_PATH, c.list);
        root.write(KMSG_PATH, "");
        klog_close();
        klog_init();
        klog_set_level(6);
        int fds = open_fd_count();
        EXPECT_EQ(update_package_list(), 0);
        EXPECT_EQ(root.read(KERNEL_PACKAGES_PATH), c.list + "\n");
        EXPECT_EQ(kmsg(), c.sending);
        EXPECT_EQ(open_fd_count(), fds);
    }
}

TEST_F(Copy, KernelFileIsNeitherCreatedNorTruncated)
{
    root.write(PACKAGES_LIST_PATH, "ab");
    // The three bytes "ab\n" replace "012" and the other seven stay, which tells a plain write
    // from one that truncates first.
    root.write(KERNEL_PACKAGES_PATH, "0123456789");
    EXPECT_EQ(update_package_list(), 0);
    EXPECT_EQ(root.read(KERNEL_PACKAGES_PATH), "ab\n3456789");

    unlink(root.at(KERNEL_PACKAGES_PATH).c_str());
    EXPECT_EQ(update_package_list(), -ENOENT);
    EXPECT_FALSE(file_exists(root.at(KERNEL_PACKAGES_PATH)));
}

TEST_F(Copy, FailuresReportTheStepAndCloseEverything)
{
    struct Case {
        const char* what;
        void (*arrange)(const DeviceRoot&);
        int result;
        const char* records;
        bool device_node = false;  // skipped where none can be made and opened
    };
    const Case cases[] = {
        {"no list", [](const DeviceRoot&) {}, -ENOENT, "<3>pkgfeed: unable to open /data/system/packages.list\n"},
        // A directory opens and tells its size; only the read fails.
        {"list is a directory", [](const DeviceRoot& r) { make_dirs(r.at(PACKAGES_LIST_PATH)); }, -EISDIR,
         "<3>pkgfeed: failed while reading from /data/system/packages.list\n"},
        {"list is a link to a device",
         [](const DeviceRoot& r) {
             r.write(KERNEL_PACKAGES_PATH, "");
             make_dirs(r.at("/data/system"));
             symlink("/dev/zero", r.at(PACKAGES_LIST_PATH).c_str());
         },
         -ELOOP, "<3>pkgfeed: unable to open /data/system/packages.list\n"},
        // Whose read never ends, or waits for a writer.
        {"list is a character device",
         [](const DeviceRoot& r) {
             make_dirs(r.at("/data/system"));
             mknod(r.at(PACKAGES_LIST_PATH).c_str(), S_IFCHR | 0644, makedev(1, 5));  // /dev/zero's numbers
         },
         -ENXIO, "<3>pkgfeed: unable to open /data/system/packages.list\n", true},
        {"list is a FIFO",
         [](const DeviceRoot& r) {
             make_dirs(r.at("/data/system"));
             mkfifo(r.at(PACKAGES_LIST_PATH).c_str(), 0644);
         },
         -ENXIO, "<3>pkgfeed: unable to open /data/system/packages.list\n"},
        {"list is a socket",
         [](const DeviceRoot& r) {
             make_dirs(r.at("/data/system"));
             int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             // A fixture path too long for sun_path is bound from its directory.
             int dir = open(r.at("/data/system").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             fchdir(dir);
             strcpy(addr.sun_path, "packages.list");
             bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
             fchdir(cwd);
             close(cwd);
             close(dir);
             close(s);
         },
         -ENXIO, "<3>pkgfeed: unable to open /data/system/packages.list\n"},
        // The package manager renames a new list over the old one: a second
        // name is someone's link to a file the kernel must not get.
        {"list is a second name of a root-only file",
         [](const DeviceRoot& r) {
             r.write("/data/misc/secret", "root only\n");
             chmod(r.at("/data/misc/secret").c_str(), 0600);
             r.write(KERNEL_PACKAGES_PATH, "");
             make_dirs(r.at("/data/system"));
             link(r.at("/data/misc/secret").c_str(), r.at(PACKAGES_LIST_PATH).c_str());
         },
         -EMLINK, "<3>pkgfeed: unable to open /data/system/packages.list\n"},
        // Taken whole by the kernel in one write, so read whole into memory.
        {"list of a byte more than one write takes",
         [](const DeviceRoot& r) {
             r.write(KERNEL_PACKAGES_PATH, "");
             r.write(PACKAGES_LIST_PATH, std::string(PACKAGES_LIST_MAX_BYTES + 1, 'p'));
         },
         -ENOMEM, "<3>pkgfeed: failed to allocate 4194304 bytes for /data/system/packages.list\n"},
        {"list that claims 3 GiB (a sparse file)",
         [](const DeviceRoot& r) {
             r.write(KERNEL_PACKAGES_PATH, "");
             r.write(PACKAGES_LIST_PATH, "");
             truncate(r.at(PACKAGES_LIST_PATH).c_str(), 3LL << 30);
         },
         -ENOMEM, "<3>pkgfeed: failed to allocate 3221225472 bytes for /data/system/packages.list\n"},
        {"no kernel file",
         [](const DeviceRoot& r) {
             r.write(PACKAGES_LIST_PATH, "x\n");
             unlink(r.at(KERNEL_PACKAGES_PATH).c_str());
         },
         -ENOENT, "<6>pkgfeed: sending 3 bytes to kernel...\n<3>pkgfeed: unable to open /proc/fs/sablefs/packages\n"},
        {"kernel file not writable",
         [](const DeviceRoot& r) {
             r.write(PACKAGES_LIST_PATH, "x\n");
             unlink(r.at(KERNEL_PACKAGES_PATH).c_str());
             make_dirs(r.at(KERNEL_PACKAGES_PATH));
         },
         -EISDIR, "<6>pkgfeed: sending 3 bytes to kernel...\n<3>pkgfeed: unable to open /proc/fs/sablefs/packages\n"},
    };
    for (const Case& c : cases) {
        DeviceRoot fresh;
        fresh.write(KMSG_PATH, "");
        klog_close();
        klog_init();
        klog_set_level(6);
        c.arrange(fresh);
        if (c.device_node) {
            // mknod(2) needs root, and a filesystem mounted nodev refuses to open one.
            struct stat st;
            struct statvfs fs;
            if (lstat(fresh.at(PACKAGES_LIST_PATH).c_str(), &st) != 0 ||
                (statvfs(fresh.at("/data/system").c_str(), &fs) == 0 && (fs.f_flag & ST_NODEV) != 0)) {
                printf("skipped \"%s\": no device node here\n", c.what);
                continue;
            }
        }
        int fds = open_fd_count();
        EXPECT_EQ(update_package_list(), c.result) << c.what;
        EXPECT_EQ(fresh.read(KMSG_PATH), c.records) << c.what;
        EXPECT_EQ(fresh.read(KERNEL_PACKAGES_PATH), "") << c.what << ": something was sent";
        EXPECT_EQ(open_fd_count(), fds) << c.what;
    }
}

// Whoever may write /data/system could otherwise point the list at a file
// only root may read and have it handed to the kernel. The package manager
// renames a new list over the old one and never leaves a link there.
TEST_F(Copy, ALinkAtTheListIsNotFollowed)
{
    const std::string secret = root.at("/data/misc/secret");
    root.write("/data/misc/secret", "root only\n");
    // The test's own user can still read the file, so the refusal has to come from the link and
    // not from the file's mode.
    chmod(secret.c_str(), 0600);
    struct Case {
        const char* what;
        std::string target;
    };
    // If the links were followed, these targets would end in different ways: a copy, ENOENT,
    // EISDIR and a copy. The same -ELOOP for all four shows that the target plays no part.
    const Case cases[] = {
        {"to a root-only file", secret},
        {"to a file that is not there yet", root.at("/data/misc/not-yet")},
        {"to a directory", root.at("/data/misc")},
        {"relative, to a list beside it", "packages.list.real"},
    };
    root.write("/data/system/packages.list.real", "com.example 10001 0\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // symlink() does not replace an existing name, so the link of the previous case has to go
        // first.
        unlink(root.at(PACKAGES_LIST_PATH).c_str());
        ASSERT_EQ(symlink(c.target.c_str(), root.at(PACKAGES_LIST_PATH).c_str()), 0);
        root.write(KMSG_PATH, "");
        root.write(KERNEL_PACKAGES_PATH, "");
        klog_close();
        klog_init();
        klog_set_level(6);
        int fds = open_fd_count();
        EXPECT_EQ(update_package_list(), -ELOOP);
        EXPECT_EQ(kmsg(), "<3>pkgfeed: unable to open /data/system/packages.list\n");
        EXPECT_EQ(root.read(KERNEL_PACKAGES_PATH), "");
        EXPECT_EQ(open_fd_count(), fds);
    }
    EXPECT_FALSE(file_exists(root.at("/data/misc/not-yet")));
}

// The list is read whole, so its size bounds the memory a copy takes: a
// list that says it is huge (a sparse file, which costs its maker nothing)
// costs no more than the largest list that is sent.
TEST_F(Copy, MemoryStaysBoundedWhateverSizeTheListClaims)
{
    struct Case {
        const char* what;
        long long bytes;
        bool sparse;
    };
    const Case cases[] = {
        {"the largest list sent", PACKAGES_LIST_MAX_BYTES, false},
        {"1 GiB, sparse", 1LL << 30, true},
        {"3 GiB, sparse", 3LL << 30, true},
    };
    constexpr long BOUND_KIB = 4 * PACKAGES_LIST_MAX_BYTES / 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root.write(PACKAGES_LIST_PATH, c.sparse ? "" : std::string(static_cast<size_t>(c.bytes), 'p'));
        ASSERT_EQ(truncate(root.at(PACKAGES_LIST_PATH).c_str(), c.bytes), 0);
        // The copy's peak above what the process held before it.
        ChildResult child = run_child([] {
            rusage before{};
            getrusage(RUSAGE_SELF, &before);
            update_package_list();
            rusage after{};
            getrusage(RUSAGE_SELF, &after);
            printf("%ld\n", after.ru_maxrss - before.ru_maxrss);
            return 0;
        });
        ASSERT_EQ(child.exit_status, 0);
        EXPECT_LT(atol(child.out.c_str()), BOUND_KIB) << "KiB more at the peak";
    }
}

TEST_F(Copy, KernelFileTakingFewerBytesIsAWriteFailure)
{
    // With a file size limit the kernel accepts only part of a write that
    // crosses it, as a control file that takes a short write would.
    root.write(PACKAGES_LIST_PATH, std::string(1000, 'p'));
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    // SIGXFSZ ends the process by default; ignored, a write at the limit fails with EFBIG instead.
    sighandler_t old = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges.
    limit.rlim_cur = 300;  // above what the kernel log fixture takes
    setrlimit(RLIMIT_FSIZE, &limit);
    int fds = open_fd_count();
    // The result is kept and checked later, because the limit holds for every file the process
    // writes, a redirected test log included.
    int rc = update_package_list();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old);

    // The kernel takes 300 of the 1001 bytes, and a short write sets no errno, so the copy
    // supplies EIO itself. Trying again with the remaining 701 bytes would have given EFBIG.
    EXPECT_EQ(rc, -EIO);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(root.read(KERNEL_PACKAGES_PATH), std::string(300, 'p'));
    EXPECT_EQ(kmsg(), "<6>pkgfeed: sending 1001 bytes to kernel...\n"
                      "<3>pkgfeed: failed while writing to /proc/fs/sablefs/packages\n");
}

}  // namespace
