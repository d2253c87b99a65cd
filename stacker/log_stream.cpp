#include "stacker/log_stream.h"

#include <cstdarg>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t LOG_MODE = 0644;

FILE* stream = nullptr;  // null: standard error

// stacker runs as root and other users can write to /cache: whatever sits
// at the log's path may have been planted there. A link is not followed, a
// FIFO or device fails now instead of waiting for its other end, and the
// file is emptied only once it shows it is a plain file with no second
// name, so no other file is ever truncated, rewritten or made readable.
FILE* open_log_file()
{
    int fd = open(STACKER_LOG_PATH, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, LOG_MODE);
    if (fd < 0)
        return nullptr;
    struct stat st;
    bool own_file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    // The umask shaped a new file's mode, and an old file keeps whatever
    // mode it had: set it.
    if (!own_file || fchmod(fd, LOG_MODE) != 0 || ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "w");
    if (file == nullptr)
        close(fd);
    return file;
}

}  // namespace

void open_log_stream(int debug_level)
{
    stream = nullptr;
    if (debug_level != 1)
        return;
    stream = open_log_file();
    if (stream == nullptr)
        fprintf(stderr, "had to fallback to stderr\n");
}

FILE* log_stream() { return stream != nullptr ? stream : stderr; }

void set_log_stream(FILE* s) { stream = s; }

void log_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(log_stream(), format, args);
    va_end(args);
}
