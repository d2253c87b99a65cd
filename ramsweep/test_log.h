// The test log: one buffered append stream on "/cache/ramsweep.log", opened
// with the program and shared by every writer of the log.
#pragma once

#include <cstdio>

inline constexpr const char* TEST_LOG_PATH = "/cache/ramsweep.log";

// 0 when the stream is open (also when it already was), -1 when the file
// cannot be opened.
int log_open();
// Closes (and so flushes) the stream if it is open, then syncs.
void log_close();
// The stream, or null while the log is closed.
FILE* log_stream();
