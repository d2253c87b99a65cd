// What code under test writes: into a stream it is handed, or onto the
// process's standard output and standard error.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

// A temporary file that stands in for an output: a descriptor (closed on
// exec) and a stdio stream on it.
class CaptureFile {
public:
    CaptureFile();
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    FILE* stream() const { return stream_; }
    int fd() const { return fileno(stream_); }
    // What was written to it since the last call, through the stream or
    // through any descriptor on the file; empties it.
    std::string take();

private:
    FILE* stream_;
};

struct Captured {
    std::string out;
    std::string err;
};

// Runs `body` with descriptors 1 and 2 on capture files, so that printf,
// perror and plain write() all count; returns what it wrote to each.
Captured capture_output(const std::function<void()>& body);
