#include "meminfo_feed.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"

std::string meminfo_text(long free_kb, long cached_kb)
{
    return "MemTotal:        1870764 kB\n"
           "MemFree:         " +
           std::to_string(free_kb) +
           " kB\n"
           "MemAvailable:    " +
           std::to_string(free_kb + cached_kb) +
           " kB\n"
           "Buffers:           12340 kB\n"
           "Cached:          " +
           std::to_string(cached_kb) +
           " kB\n"
           "SwapCached:            0 kB\n";
}

MeminfoFeed::MeminfoFeed(const std::string& path, std::vector<int> available_mb)
    : path_(path), available_mb_(std::move(available_mb))
{
    size_t slash = path_.rfind('/');
    make_dirs(path_.substr(0, slash));
    unlink(path_.c_str());
    if (mkfifo(path_.c_str(), 0644) != 0)
        abort();
    thread_ = std::thread([this] { serve(); });
}

MeminfoFeed::~MeminfoFeed()
{
    stop_ = true;
    // Releases a writer blocked in open() waiting for a reader.
    int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    thread_.join();
    if (fd >= 0)
        close(fd);
    unlink(path_.c_str());
}

int MeminfoFeed::readings() const
{
    // Settled once the next figure waits for a reader: in the pipe, or
    // in open() after the last reader went. A pipe found empty means the
    // reader took the figure and serve() has yet to count it. Up to 10 s:
    // on a loaded machine the server thread can wait a second or more for
    // a processor (one wait of 1 s once returned a figure short).
    for (int i = 0; i < 20000 && !settled(); i++)
        usleep(500);
    return served_.load();
}

bool MeminfoFeed::settled() const
{
    if (!idle_)
        return false;
    int fd = write_fd_;
    int pending = 0;
    return fd < 0 || (ioctl(fd, FIONREAD, &pending) == 0 && pending > 0);
}

void MeminfoFeed::serve()
{
    // One write end for the whole run, so that a reader never sees the end
    // of the file between figures; a reader stops at MemFree and Cached and
    // takes a figure in one read. The next figure is written once the pipe
    // has been drained: it waits there for the next reader.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the first reader
    if (fd < 0)
        return;
    write_fd_ = fd;
    for (size_t index = 0; !stop_; index++) {
        int mb = available_mb_.empty() ? 0 : available_mb_[std::min(index, available_mb_.size() - 1)];
        std::string text = meminfo_text(mb * 1024L / 2, mb * 1024L - mb * 1024L / 2);
        idle_ = false;
        while (write(fd, text.data(), text.size()) < 0) {
            // The last reader has gone: wait for the next one.
            write_fd_ = -1;
            idle_ = true;
            close(fd);
            fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || stop_) {
                if (fd >= 0)
                    close(fd);
                return;
            }
            write_fd_ = fd;
        }
        for (;;) {
            int pending = 0;
            if (ioctl(fd, FIONREAD, &pending) != 0 || pending == 0)
                break;
            idle_ = true;
            if (stop_) {
                write_fd_ = -1;
                close(fd);
                return;
            }
            usleep(200);
        }
        served_++;
    }
    write_fd_ = -1;
    close(fd);
}
