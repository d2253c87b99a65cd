// The one stream every message of a run goes to: standard error, or the log
// file in the cache partition with "-d".
#pragma once

#include <cstdio>

// With debug_level 1 the stream gathers the run's lines for the log file
// (log_file.h), which takes the earlier log's place when the run ends; when
// that file cannot be made, the stream stays standard error, after a
// notice there. Otherwise the stream is standard error.
void open_log_stream(int debug_level);

// Ends the run's log: the lines go into the log file, or, when it does not
// take them all (a full partition) or cannot replace the earlier log (a
// directory at its path), to standard error after the same notice, the
// earlier log left as it was.
void close_log_stream();

// The stream, or the one a test installed (stacker_hooks.h).
FILE* log_stream();

void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
