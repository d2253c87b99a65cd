// Whether one fixture file, FIFO or device node was opened, by whatever
// process and through whatever name (a link, a chroot): inotify reports
// every open of the watched inode but an O_PATH one, which reaches no
// driver and lets no FIFO writer through. The kernel queues the event
// before the open returns, so a look taken after the opener ended misses
// none. (It merges an event with the same one queued before it: the queue
// tells whether, not how often.)
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <string>

#include "descriptors/unique_fd.h"

class OpenWatch {
public:
    explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        watching_ = fd_.valid() && inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN) >= 0;
    }
    bool watching() const { return watching_; }
    // Whether it was opened since the last call.
    bool opened()
    {
        alignas(inotify_event) char events[4096];
        bool seen = false;
        for (ssize_t n; (n = read(fd_.get(), events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                seen = seen || (event->mask & IN_OPEN) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return seen;
    }

private:
    UniqueFd fd_;
    bool watching_ = false;
};
