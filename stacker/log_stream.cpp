#include "stacker/log_stream.h"

#include <cstdarg>
#include <cstdlib>

#include "stacker/log_file.h"
#include "stacker/stacker_hooks.h"

namespace {

constexpr const char* FALLBACK_NOTICE = "had to fallback to stderr\n";

FILE* stream = nullptr;  // null: standard error
// With "-d": the run's lines gather in memory and go into the log file at
// the end, so that a file that takes none of them (a full /cache) can still
// hand them all to standard error.
bool to_file = false;
char* pending = nullptr;
size_t pending_size = 0;

}  // namespace

void open_log_stream(int debug_level)
{
    stream = nullptr;
    to_file = false;
    pending = nullptr;
    pending_size = 0;
    if (debug_level != 1)
        return;
    if (open_log_file()) {
        stream = open_memstream(&pending, &pending_size);
        to_file = stream != nullptr;
        if (to_file)
            return;
        discard_log_file();
    }
    fputs(FALLBACK_NOTICE, stderr);
}

void close_log_stream()
{
    if (!to_file) {
        fflush(log_stream());
        return;
    }
    bool published = fflush(stream) == 0 && !ferror(stream) && publish_log_file(pending, pending_size);
    if (!published) {
        discard_log_file();
        fputs(FALLBACK_NOTICE, stderr);
        fwrite(pending, 1, pending_size, stderr);
        fflush(stderr);
    }
    fclose(stream);
    free(pending);
    stream = nullptr;
    to_file = false;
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
