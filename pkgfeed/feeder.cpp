#include "pkgfeed/feeder.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptors/eintr.h"
#include "descriptors/unique_fd.h"
#include "platform/device_path.h"
#include "platform/klog.h"

namespace {

constexpr size_t EVENT_BUFFER_SIZE = 512;
constexpr size_t EVENT_HEADER_SIZE = 16;  // wd, mask, cookie, len: 32 bits each

// Errno of a failed call, or EIO when it returned a short count.
int io_error(ssize_t result) { return result < 0 ? errno : EIO; }

struct HeapBuffer {
    explicit HeapBuffer(size_t size) : data(size != 0 ? static_cast<char*>(malloc(size)) : nullptr) {}
    HeapBuffer(const HeapBuffer&) = delete;
    HeapBuffer& operator=(const HeapBuffer&) = delete;
    ~HeapBuffer() { free(data); }
    char* data;
};

int send_to_kernel(const char* list, long long bytes)
{
    klog_write(6, "<6>pkgfeed: sending %lld bytes to kernel...\n", bytes);
    UniqueFd out(open(device_path(KERNEL_PACKAGES_PATH).c_str(), O_WRONLY | O_CLOEXEC));
    if (!out.valid()) {
        int err = errno;
        klog_write(3, "<3>pkgfeed: unable to open %s\n", KERNEL_PACKAGES_PATH);
        return -err;
    }
    ssize_t n = retry_eintr([&] { return write(out.get(), list, static_cast<size_t>(bytes)); });
    if (n != bytes) {
        int err = io_error(n);
        klog_write(3, "<3>pkgfeed: failed while writing to %s\n", KERNEL_PACKAGES_PATH);
        return -err;
    }
    return 0;
}

}  // namespace

bool watch_was_dropped(std::span<const uint8_t> events)
{
    bool dropped = false;
    size_t at = 0;
    while (events.size() - at >= EVENT_HEADER_SIZE) {
        uint32_t mask, name_len;
        memcpy(&mask, events.data() + at + 4, 4);
        memcpy(&name_len, events.data() + at + 12, 4);
        if (mask & IN_IGNORED)
            dropped = true;
        if (name_len > events.size() - at - EVENT_HEADER_SIZE)
            break;
        at += EVENT_HEADER_SIZE + name_len;
    }
    return dropped;
}

int update_package_list()
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer. It changes nothing for a regular file's reads. The package
    // manager renames a new list over the old one and never leaves a link
    // there: a link is someone pointing the kernel at a file of their choice
    // (one only root may read, say), so it is a list that cannot be opened.
    UniqueFd in(open(device_path(PACKAGES_LIST_PATH).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) {
        int err = errno;
        klog_write(3, "<3>pkgfeed: unable to open %s\n", PACKAGES_LIST_PATH);
        return -err;
    }
    struct stat st;
    if (fstat(in.get(), &st) != 0) {
        int err = errno;
        klog_write(3, "<3>pkgfeed: failed to get size of %s\n", PACKAGES_LIST_PATH);
        return -err;
    }
    // Only a regular file has a size that is its content: a FIFO or a device
    // reports 0 or nothing useful and may never end. They fail as the kernel
    // fails the open of a socket. A directory tells a size too, and its read
    // fails at once (EISDIR). A second name is a hard link, by whoever may
    // write /data/system, to a file that lives elsewhere (one only root may
    // read, say: the kernel lets anyone link anyone's file unless
    // fs.protected_hardlinks is on).
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        klog_write(3, "<3>pkgfeed: unable to open %s\n", PACKAGES_LIST_PATH);
        return -ENXIO;
    }
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) {
        klog_write(3, "<3>pkgfeed: unable to open %s\n", PACKAGES_LIST_PATH);
        return -EMLINK;
    }
    long long size = st.st_size;
    // One byte more for the newline. The kernel takes the list in one write,
    // so it is held whole: a size above what is ever sent (a sparse file
    // claims any size for nothing) fails like a refused allocation, before
    // anything is allocated.
    HeapBuffer list(size >= 0 && size <= PACKAGES_LIST_MAX_BYTES ? static_cast<size_t>(size) + 1 : 0);
    if (list.data == nullptr) {
        klog_write(3, "<3>pkgfeed: failed to allocate %lld bytes for %s\n", size, PACKAGES_LIST_PATH);
        return -ENOMEM;
    }
    ssize_t n = retry_eintr([&] { return read(in.get(), list.data, static_cast<size_t>(size)); });
    if (n != size) {
        int err = io_error(n);
        klog_write(3, "<3>pkgfeed: failed while reading from %s\n", PACKAGES_LIST_PATH);
        return -err;
    }
    in.reset();
    list.data[size] = '\n';
    return send_to_kernel(list.data, size + 1);
}

int watch_package_list()
{
    UniqueFd inotify(inotify_init1(IN_CLOEXEC));
    if (!inotify.valid()) {
        int err = errno;
        klog_write(3, "<3>pkgfeed: failed to intiialize inotify instance: %s\n", strerror(err));
        return -err;
    }
    bool must_watch = true;
    for (;;) {
        if (must_watch) {
            // The package manager renames a new list over the old one, which
            // deletes the watched file; writes in place are not watched. A
            // link there is watched itself, not its target, so that a list
            // renamed over it before the copy looks still counts as a
            // replacement (the copy refuses the link itself).
            while (inotify_add_watch(inotify.get(), device_path(PACKAGES_LIST_PATH).c_str(),
                                     IN_DELETE_SELF | IN_DONT_FOLLOW) < 0) {
                int err = errno;
                if (err != ENOENT && err != EACCES) {
                    klog_write(3, "<3>pkgfeed: inotify_add_watch failed: %s\n", strerror(err));
                    return -err;
                }
                klog_write(3, "<3>pkgfeed: missing packages.list; retrying\n");
                sleep(RETRY_SECONDS);
            }
            klog_write(6, "<6>pkgfeed: updating packages list\n");
            int rc = update_package_list();
            if (rc < 0) {
                klog_write(3, "<3>pkgfeed: failed to update package list: %s\n", strerror(-rc));
                return rc;
            }
        }

        alignas(4) uint8_t events[EVENT_BUFFER_SIZE];
        const ssize_t n = retry_eintr([&] { return read(inotify.get(), events, sizeof events); });
        if (n < static_cast<ssize_t>(EVENT_HEADER_SIZE)) {
            int err = io_error(n);
            klog_write(3, "<3>pkgfeed: failed to read inotify event: %s\n", strerror(err));
            return -err;
        }
        // The copy follows the kernel's removal of the watch (IN_IGNORED),
        // which comes after the deletion itself.
        must_watch = watch_was_dropped(std::span<const uint8_t>(events, static_cast<size_t>(n)));
    }
}

int read_options(int argc, char** argv)
{
    int watch_mode = 0;
    int opt;
    while ((opt = getopt(argc, argv, "w")) != -1) {
        if (opt != 'w')
            return -1;
        watch_mode = 1;
    }
    return watch_mode;
}

int pkgfeed_main(int argc, char** argv)
{
    klog_init();
    klog_set_level(6);

    int watch_mode = read_options(argc, argv);
    if (watch_mode < 0)
        return -1;
    if (watch_mode)
        return watch_package_list();

    int rc = update_package_list();
    if (rc < 0) {
        klog_write(3, "<3>pkgfeed: failed to update package list: %s\n", strerror(-rc));
        return rc;
    }
    return 0;
}
