// A fixture device tree for pkgfeed under /tmp, made once per fuzz process
// and removed at its exit: a kernel log file, the kernel's control file and
// the directory of the package list.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/device_path.h"
#include "platform/klog.h"
#include "pkgfeed/feeder.h"

namespace pkgfeed_fixture {

inline const std::string& root();

inline std::string at(const char* device) { return root() + device; }

inline void remove_tree()
{
    unlink(at(PACKAGES_LIST_PATH).c_str());
    unlink(at(KERNEL_PACKAGES_PATH).c_str());
    unlink(at(KMSG_PATH).c_str());
    for (const char* dir : {"/data/system", "/data", "/proc/fs/sablefs", "/proc/fs", "/proc", "/dev", ""})
        rmdir(at(dir).c_str());
}

inline void write_whole(const std::string& path, const void* data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    close(fd);
}

inline std::string read_whole(const std::string& path)
{
    std::string content;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        abort();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        content.append(buf, static_cast<size_t>(n));
    close(fd);
    return content;
}

inline const std::string& root()
{
    static const std::string dir = [] {
        char made[] = "/tmp/pkgfeed_fuzz.XXXXXX";
        if (mkdtemp(made) == nullptr)
            abort();
        std::string d = made;
        for (const char* sub : {"/dev", "/data", "/data/system", "/proc", "/proc/fs", "/proc/fs/sablefs"})
            if (mkdir((d + sub).c_str(), 0755) != 0)
                abort();
        return d;
    }();
    static const bool ready = [] {
        set_device_root(dir.c_str());
        write_whole(dir + KMSG_PATH, "", 0);
        write_whole(dir + KERNEL_PACKAGES_PATH, "", 0);
        return atexit(remove_tree) == 0;
    }();
    (void)ready;
    return dir;
}

// Empties the kernel log and the kernel's file; the kernel log is opened
// again by the next klog_init().
inline void start_run()
{
    klog_close();
    write_whole(at(KMSG_PATH), "", 0);
    write_whole(at(KERNEL_PACKAGES_PATH), "", 0);
}

// The lowest free descriptor number: the same before and after a run that
// closes everything it opened.
inline int lowest_free_fd()
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        abort();
    close(fd);
    return fd;
}

}  // namespace pkgfeed_fixture
