// The one stream every message of a run goes to: standard error, or the log
// file in the cache partition with "-d".
#pragma once

#include <cstdio>

inline constexpr const char* STACKER_LOG_PATH = "/cache/stacker.log";

// With debug_level 1 the stream becomes STACKER_LOG_PATH, created or
// emptied, mode 0644; when it cannot be opened, or is anything but a plain
// file of one name, the stream stays standard error, after a notice there.
// Otherwise the stream is standard error.
void open_log_stream(int debug_level);

FILE* log_stream();
// Test seam: points the stream elsewhere (tests and fuzzing).
void set_log_stream(FILE* stream);

void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
