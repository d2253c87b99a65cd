// A fixture device tree for pkgfeed, made once per fuzz process: a kernel log
// file, the kernel's control file and the directory of the package list.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "device_root.h"
#include "platform/klog.h"
#include "pkgfeed/feeder.h"

namespace pkgfeed_fixture {

inline const std::string& root();

inline std::string at(const char* device) { return root() + device; }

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

// Made at the first use, removed at the process's exit.
inline const std::string& root()
{
    static const DeviceRoot tree;
    static const bool ready = [] {
        make_dirs(tree.at("/data/system"));
        tree.write(KMSG_PATH, "");
        tree.write(KERNEL_PACKAGES_PATH, "");
        return true;
    }();
    (void)ready;
    return tree.path();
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
