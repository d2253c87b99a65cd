#include "ramsweep/shared/run_log.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptors/eintr.h"
#include "descriptors/unique_fd.h"
#include "platform/device_path.h"
#include "ramsweep/shared/log_beginning.h"

namespace {

FILE* stream = nullptr;
// The stream's descriptor, for the interruption reporter on another thread.
std::atomic<int> stream_fd{-1};
// The file may end inside a line: a flush was cut short by a full partition.
std::atomic<bool> torn{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read by the interruption reporter");

// A new log is made under this name, as a file that was not there before
// (O_EXCL), and then renamed over the log's path, which replaces whatever
// the path holds in one step.
constexpr const char* NEW_LOG_PATH = "/cache/ramsweep.log.new";
constexpr int NEW_LOG_ATTEMPTS = 3;

// What the log's path held when it was not the program's own log.
enum class Found {
    OWN_LOG,
    NOTHING,
    SYMBOLIC_LINK,
    DIRECTORY,
    NOT_REGULAR,
    SECOND_NAME,
    OTHER_USER,
    EMPTY,
    NOT_A_LOG,
    UNOPENABLE,
};

struct PathCheck {
    Found found = Found::OWN_LOG;
    long detail = 0;  // the names, the owner or the open's errno
};

PathCheck refusal_of_open(int err)
{
    switch (err) {
    case ENOENT:
        return {Found::NOTHING, 0};
    case ELOOP:
        return {Found::SYMBOLIC_LINK, 0};
    case EISDIR:
        return {Found::DIRECTORY, 0};
    case ENXIO:  // a socket, or a device without its driver
        return {Found::NOT_REGULAR, 0};
    default:
        return {Found::UNOPENABLE, err};
    }
}

// The program runs as root and /cache is writable by others: the file at
// the path is appended to only when it is the log itself. A second name is
// a link to a file that lives elsewhere. A file of another user is not the
// log either, even under one name: its owner could rewrite the records.
// Nor is a root file whose other name was removed once it was linked here
// (the kernel lets anyone link anyone's file unless fs.protected_hardlinks
// is on): only its content tells it from the log, hence the first line. An
// empty file may be a log that a run began and wrote nothing to, or not;
// replacing it loses nothing either way. All of it is asked of the
// descriptor, which is the file written, whatever has happened to the path
// since.
PathCheck check_file(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return {Found::UNOPENABLE, errno};
    if (!S_ISREG(st.st_mode))
        return {Found::NOT_REGULAR, 0};
    if (st.st_nlink != 1)
        return {Found::SECOND_NAME, static_cast<long>(st.st_nlink)};
    if (st.st_uid != geteuid())
        return {Found::OTHER_USER, static_cast<long>(st.st_uid)};
    std::array<char, LOG_HEAD_BYTES> head;
    const ssize_t n = retry_eintr([&] { return pread(fd, head.data(), head.size(), 0); });
    if (n < 0)
        return {Found::UNOPENABLE, errno};
    if (n == 0)
        return {Found::EMPTY, 0};
    if (!begins_as_a_log(std::string_view(head.data(), static_cast<size_t>(n))))
        return {Found::NOT_A_LOG, 0};
    return {Found::OWN_LOG, 0};
}

// O_NOFOLLOW refuses a symbolic link as the last component. Opening a FIFO
// for writing blocks until someone reads it, hence O_NONBLOCK (without
// effect on a regular file, and cleared once the file is known to be one);
// O_RDWR, for reading the first line through the descriptor.
int open_own_log(PathCheck& check)
{
    UniqueFd fd(
        open(device_path(RUN_LOG_PATH).c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        check = refusal_of_open(errno);
        return -1;
    }
    check = check_file(fd.get());
    if (check.found != Found::OWN_LOG)
        return -1;
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        check = {Found::UNOPENABLE, errno};
        return -1;
    }
    return fd.release();
}

// Makes a new, empty log and puts it at the log's path, in place of
// whatever was there (which loses that one name and nothing else). Returns
// its descriptor, or -1 with errno set.
int make_new_log()
{
    DevicePath fresh = device_path(NEW_LOG_PATH);
    UniqueFd fd;
    for (int attempt = 0; attempt < NEW_LOG_ATTEMPTS && !fd.valid(); attempt++) {
        fd.reset(open(fresh.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
        // Left by a run that ended between the two steps, or planted: only
        // the name goes.
        if (!fd.valid() && (errno != EEXIST || unlink(fresh.c_str()) != 0))
            return -1;
    }
    if (!fd.valid())
        return -1;
    // The program's own file, just made: the umask left its bits short.
    fchmod(fd.get(), 0644);
    if (rename(fresh.c_str(), device_path(RUN_LOG_PATH).c_str()) != 0) {
        int err = errno;
        unlink(fresh.c_str());
        errno = err;
        return -1;
    }
    return fd.release();
}

// The program's own log at the path, or a new one put there: its
// descriptor, or -1 with errno set. `check` says what the path held.
int open_log_file(PathCheck& check)
{
    int fd = open_own_log(check);
    return fd >= 0 ? fd : make_new_log();
}

// "a file with 2 names" and so on, for the line that tells why the file
// at the path was not taken.
void describe(const PathCheck& check, char* text, size_t size)
{
    switch (check.found) {
    case Found::OWN_LOG:
    case Found::NOTHING:
        text[0] = '\0';
        break;
    case Found::SYMBOLIC_LINK:
        snprintf(text, size, "a symbolic link");
        break;
    case Found::DIRECTORY:
        snprintf(text, size, "a directory");
        break;
    case Found::NOT_REGULAR:
        snprintf(text, size, "not a regular file");
        break;
    case Found::SECOND_NAME:
        snprintf(text, size, "a file with %ld names", check.detail);
        break;
    case Found::OTHER_USER:
        snprintf(text, size, "a file of user %ld", check.detail);
        break;
    case Found::EMPTY:
        snprintf(text, size, "an empty file");
        break;
    case Found::NOT_A_LOG:
        snprintf(text, size, "a file that does not begin as a ramsweep log");
        break;
    case Found::UNOPENABLE:
        snprintf(text, size, "%s", strerror(static_cast<int>(check.detail)));
        break;
    }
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
    PathCheck check;
    int fd = open_log_file(check);
    const int err = errno;
    if (check.found != Found::OWN_LOG && check.found != Found::NOTHING) {
        char found[128];
        describe(check, found, sizeof found);
        fprintf(stderr, "%s is not a log of ours (%s): replacing it\n", RUN_LOG_PATH, found);
        if (fd < 0)
            fprintf(stderr, "Fail to replace log file: %s\n", strerror(err));
    }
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
        PathCheck check;
        own.reset(open_log_file(check));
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
