/*
 * Collects output in temporary files that are read back and emptied on request. capture_output
 * points descriptors 1 and 2 at two of them while a function runs, then restores the saved ones.
 */
#include "output_capture.h"

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

CaptureFile::CaptureFile() : stream_(tmpfile())
{
    if (stream_ == nullptr || fcntl(fileno(stream_), F_SETFD, FD_CLOEXEC) != 0)
        abort();
}

CaptureFile::~CaptureFile() { fclose(stream_); }

std::string CaptureFile::take()
{
    fflush(stream_);
    std::string text;
    char buf[4096];
    ssize_t n;
    // By offset: a child that wrote through a descriptor of its own moved
    // the shared file position.
    while ((n = pread(fd(), buf, sizeof buf, static_cast<off_t>(text.size()))) > 0)
        text.append(buf, static_cast<size_t>(n));
    if (ftruncate(fd(), 0) != 0)
        abort();
    // Without this the next write through the stream would start at the old offset and leave a
    // hole of zeros.
    rewind(stream_);
    return text;
}

Captured capture_output(const std::function<void()>& body)
{
    // Text printed earlier must reach the real output before the descriptors change, and the
    // body's text must be flushed before they change back.
    fflush(stdout);
    fflush(stderr);
    CaptureFile out;
    CaptureFile err;
    const int saved_out = dup(STDOUT_FILENO);
    const int saved_err = dup(STDERR_FILENO);
    dup2(out.fd(), STDOUT_FILENO);
    dup2(err.fd(), STDERR_FILENO);
    body();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    return {out.take(), err.take()};
}
