/*
 * Runs a test body in a forked child whose /cache is a small tmpfs, and uses up or releases the
 * space of a filesystem with one filler file. The mount lives only in the child's private
 * namespace, so the run log is copied out between body's return and the child's exit.
 */
#include "small_cache.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "files.h"
#include "mount_namespace.h"
#include "ramsweep/shared/run_log.h"

namespace {

std::string filler_path(const std::string& dir) { return dir + "/filler"; }

}  // namespace

ChildResult with_small_cache(const DeviceRoot& root, const std::string& saved_log, const std::function<int()>& body,
                             int timeout_ms)
{
    const std::string cache = root.at("/cache");
    make_dirs(cache);
    return run_child(
        [&] {
            if (enter_private_mount_namespace() != 0)
                return SMALL_CACHE_UNAVAILABLE;
            std::string options = "size=" + std::to_string(SMALL_CACHE_KIB) + "k,mode=0755";
            if (mount("tmpfs", cache.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
                return SMALL_CACHE_UNAVAILABLE;
            int rc = body();
            write_file(saved_log, read_file(root.at(RUN_LOG_PATH)));
            return rc;
        },
        timeout_ms);
}

bool fill_filesystem(const std::string& dir)
{
    int fd = open(filler_path(dir).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    static const char page[CACHE_PAGE_BYTES] = {};
    ssize_t n;
    // Four 4096-byte writes fill an empty 16 KiB tmpfs; the next one returns -1, and errno is
    // tested before close() can change it.
    while ((n = write(fd, page, sizeof page)) > 0) {
    }
    bool full = n < 0 && errno == ENOSPC;
    close(fd);
    return full;
}

void free_filesystem(const std::string& dir) { unlink(filler_path(dir).c_str()); }
