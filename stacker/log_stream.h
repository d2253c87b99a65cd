// The one stream every message of a run goes to: standard error, or the log
// file in the cache partition with "-d".
#pragma once

#include <cstdio>

inline constexpr const char* STACKER_LOG_PATH = "/cache/stacker.log";

// With debug_level 1 the stream becomes a new file at STACKER_LOG_PATH,
// which replaces whatever was there; its mode is 0644, or an earlier log's
// tighter mode, narrowed by the umask. When it cannot be made, the stream
// stays standard error, after a notice there. Otherwise the stream is
// standard error.
void open_log_stream(int debug_level);

// Ends the run's log: the lines go into the file, or, when the file does not
// take them all (a full partition), to standard error after the same notice,
// the file being left empty.
void close_log_stream();

// The stream, or the one a test installed (stacker_hooks.h).
FILE* log_stream();

void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
