// Points stacker's log stream at a temporary file for one test.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

#include "stacker/log_stream.h"

class LogCapture {
public:
    LogCapture() : file_(tmpfile()) { set_log_stream(file_); }
    ~LogCapture()
    {
        set_log_stream(nullptr);
        fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // What was written since the last call.
    std::string take()
    {
        fflush(file_);
        std::string text;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            text.append(buf, n);
        rewind(file_);
        if (ftruncate(fileno(file_), 0) != 0)
            text += "<truncate failed>";
        return text;
    }

private:
    FILE* file_;
};
