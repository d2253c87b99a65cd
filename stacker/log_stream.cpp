#include "stacker/log_stream.h"

#include "stacker/stacker_hooks.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t LOG_MODE = 0644;
constexpr int NEW_NAME_TRIES = 16;
constexpr size_t NEW_NAME_BYTES = 64;

FILE* stream = nullptr;  // null: standard error
// With "-d": the run's lines gather in memory and go to `log_fd` at the end,
// so that a file that takes none of them (a full /cache) can still hand
// them all to standard error.
int log_fd = -1;
char* pending = nullptr;
size_t pending_size = 0;

void fall_back(const char* lines, size_t size)
{
    fprintf(stderr, "had to fallback to stderr\n");
    fwrite(lines, 1, size, stderr);
}

// An earlier log that is a plain file may have been made tighter than the
// usual mode on purpose: the new one is no looser. (Its mode is only read;
// whatever sits at the path is replaced, never opened.)
mode_t log_mode()
{
    struct stat st;
    if (lstat(STACKER_LOG_PATH, &st) == 0 && S_ISREG(st.st_mode))
        return LOG_MODE & st.st_mode;
    return LOG_MODE;
}

// stacker runs as root and other users can write to /cache: whatever sits
// at the log's path, or comes and goes there, may have been planted. The
// log is therefore always a file of its own: made new under a name no file
// had (O_EXCL, which also refuses a link), then renamed over the log's path,
// which replaces a planted name instead of writing through it. No existing
// file is ever truncated, rewritten or made readable. The umask narrows the
// mode as usual.
int create_log_file()
{
    mode_t mode = log_mode();
    char name[NEW_NAME_BYTES];
    for (int attempt = 0; attempt < NEW_NAME_TRIES; attempt++) {
        // The name only has to be new; O_EXCL makes a guessed one harmless.
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        snprintf(name, sizeof name, "%s.%d.%lx", STACKER_LOG_PATH, static_cast<int>(getpid()),
                 static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(attempt) << 24);
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        if (rename(name, STACKER_LOG_PATH) != 0) {
            unlink(name);
            close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

// Writes every byte or reports that it could not.
bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void open_log_stream(int debug_level)
{
    stream = nullptr;
    log_fd = -1;
    pending = nullptr;
    pending_size = 0;
    if (debug_level != 1)
        return;
    log_fd = create_log_file();
    if (log_fd >= 0) {
        stream = open_memstream(&pending, &pending_size);
        if (stream != nullptr)
            return;
        close(log_fd);
        log_fd = -1;
    }
    fprintf(stderr, "had to fallback to stderr\n");
}

void close_log_stream()
{
    if (log_fd < 0) {
        fflush(log_stream());
        return;
    }
    bool written = fflush(stream) == 0 && !ferror(stream) && write_all(log_fd, pending, pending_size);
    if (!written) {
        // Part of the lines may have landed; the file is this run's own.
        if (ftruncate(log_fd, 0) != 0) {
            // Nothing more to try: the lines go to standard error anyway.
        }
        fall_back(pending, pending_size);
        fflush(stderr);
    }
    close(log_fd);
    fclose(stream);
    free(pending);
    stream = nullptr;
    log_fd = -1;
    pending = nullptr;
    pending_size = 0;
}

FILE* log_stream()
{
    if (stacker_hooks().log != nullptr)
        return stacker_hooks().log;
    return stream != nullptr ? stream : stderr;
}

void log_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(log_stream(), format, args);
    va_end(args);
}
