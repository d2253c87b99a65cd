// The run log, the test log that the phone keeps of every run: one buffered
// append stream on "/cache/ramsweep.log", opened with the program and shared
// by every writer of the log.
#pragma once

#include <cstddef>
#include <cstdio>

inline constexpr const char* RUN_LOG_PATH = "/cache/ramsweep.log";

// 0 when the stream is open (also when it already was), -1 when no log can
// be had. The stream appends to the program's own log: a regular file with
// one name, of the user the program runs as, that begins as a log begins
// (log_beginning.h). Anything else at the path (a link, a FIFO, a file with
// a second name, a file of another user, an empty file, a file that is no
// log) is left as it is, a line on standard error says what it was, and a
// new log, mode 0644, is renamed over its name; a directory there cannot
// be replaced, and there is no log.
int log_open();
// Closes (and so flushes) the stream if it is open, then syncs.
void log_close();
// The stream, or null while the log is closed.
FILE* log_stream();

// Writes out what the stream holds: 0, or -1 when the file took it only in
// part or not at all (a full cache partition). What did not fit is dropped,
// never written later behind something else, and a line left torn in the
// file is ended before the next record goes out. Every writer that flushes
// the log flushes through here.
int log_flush();

// Which copy of a line written to both places goes out first.
enum class LineOrder { STDOUT_FIRST, LOG_FIRST };

// Writes one line to standard output and to the stream (when it is open), in
// `order`: `print(out)` writes the line to `out`. It formats the line afresh
// for each copy, so a line that reads memory under test reads it again.
template <typename Print>
void print_stdout_and_log(LineOrder order, Print print)
{
    FILE* const log = log_stream();
    if (order == LineOrder::LOG_FIRST && log != nullptr)
        print(log);
    print(stdout);
    if (order == LineOrder::STDOUT_FIRST && log != nullptr)
        print(log);
}

// Appends `text` with write(2) on the log's descriptor, past the stream and
// its buffer and lock (which it leaves alone), ending a torn line first.
// With the stream closed it opens the file for this alone, with the same
// checks and the same replacement as log_open, and without its lines on
// standard error. Async-signal-safe. 0, or -1 when not all was written.
int log_write_unbuffered(const char* text, size_t length);
