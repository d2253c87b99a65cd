#include "ramsweep/shared/run_log.h"

#include <atomic>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/device_path.h"
#include "platform/eintr.h"
#include "platform/unique_fd.h"

namespace {

FILE* stream = nullptr;
// The stream's descriptor, for the interruption reporter on another thread.
std::atomic<int> stream_fd{-1};
// The file may end inside a line: a flush was cut short by a full partition.
std::atomic<bool> torn{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read by the interruption reporter");

// The program runs as root and /cache is writable by others: whatever sits
// at the path must be the log itself. O_NOFOLLOW refuses a symbolic link as
// the last component; a hard link is the same inode under a second name, so
// only its link count tells it from the log. A file of another user is not
// the log either, even under one name (its second one may have been removed
// since it was linked here): its owner could rewrite the records. All of it
// is asked of the descriptor, which is the file written, whatever has
// happened to the path since. Opening a FIFO for writing blocks until
// someone reads it, hence O_NONBLOCK (without effect on a regular file, and
// cleared once the file is known to be one).
int open_log_file()
{
    DevicePath path = device_path(RUN_LOG_PATH);
    UniqueFd fd(
        open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
    if (!fd.valid())
        return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid())
        return -1;
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    // Through the descriptor: chmod(2) on the path would follow a link
    // planted there since the open. The umask left the new file's bits short.
    fchmod(fd.get(), 0644);
    return fd.release();
}

bool end_torn_line(int fd)
{
    if (!torn)
        return true;
    if (!write_all(fd, "\n", 1))
        return false;
    torn = false;
    return true;
}

}  // namespace

int log_open()
{
    if (stream != nullptr)
        return 0;
    int fd = open_log_file();
    if (fd >= 0) {
        stream = fdopen(fd, "a");
        if (stream == nullptr)
            close(fd);
    }
    if (stream == nullptr) {
        printf("Fail to open log file: %s\n", RUN_LOG_PATH);
        return -1;
    }
    torn = false;
    stream_fd = fd;
    return 0;
}

void log_close()
{
    if (stream == nullptr)
        return;
    log_flush();
    stream_fd = -1;
    fclose(stream);
    stream = nullptr;
    sync();
}

FILE* log_stream() { return stream; }

int log_flush()
{
    if (stream == nullptr)
        return -1;
    const int fd = fileno(stream);
    if (ferror(stream)) {
        // A write that overran the buffer has already failed to go out: the
        // buffer may now hold the tail of a record whose head is lost, and
        // the file may end inside that record.
        clearerr(stream);
        __fpurge(stream);
        torn = true;
        return -1;
    }
    if (__fpending(stream) == 0)
        return 0;
    if (!end_torn_line(fd)) {
        __fpurge(stream);
        return -1;
    }
    struct stat before;
    bool sized = fstat(fd, &before) == 0;
    if (fflush(stream) == 0)
        return 0;
    // The kernel took the buffer in part, up to the last free block. Some
    // C libraries drop the rest, others keep it for the next flush; either
    // way it must not follow the next record's line end.
    clearerr(stream);
    __fpurge(stream);
    struct stat after;
    if (!sized || fstat(fd, &after) != 0 || after.st_size != before.st_size)
        torn = true;
    return -1;
}

int log_write_unbuffered(const char* text, size_t length)
{
    UniqueFd own;
    int fd = stream_fd;
    if (fd < 0) {
        own.reset(open_log_file());
        fd = own.get();
    }
    if (fd < 0 || !end_torn_line(fd))
        return -1;
    if (!write_all(fd, text, length)) {
        torn = true;
        return -1;
    }
    return 0;
}
