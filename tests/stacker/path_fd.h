// An O_PATH descriptor of a fixture path, as stacker's checks hand the
// directories on; -1 when nothing is there.
#pragma once

#include <fcntl.h>
#include <string>
#include <unistd.h>

class PathFd {
public:
    explicit PathFd(const std::string& path) : fd_(open(path.c_str(), O_PATH | O_CLOEXEC)) {}
    ~PathFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    PathFd(const PathFd&) = delete;
    PathFd& operator=(const PathFd&) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};
