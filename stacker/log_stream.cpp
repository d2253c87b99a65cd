#include "stacker/log_stream.h"

#include <cstdarg>

namespace {

FILE* stream = nullptr;  // null: standard error

}  // namespace

void open_log_stream(int debug_level)
{
    stream = nullptr;
    if (debug_level != 1)
        return;
    stream = fopen(STACKER_LOG_PATH, "we");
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
