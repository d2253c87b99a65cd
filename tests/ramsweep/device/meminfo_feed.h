// A /proc/meminfo whose free memory changes from one reading to the next:
// the fixture file is a FIFO, and every reading of it gets the next figure of
// the sequence (the last one again once the sequence is used up). Readers
// must stop after the MemFree and Cached lines, as the slot pool does. So the
// pool's own filling loop can be stopped by memory running short, as the
// kernel's figures do when slots are locked.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

class MeminfoFeed {
public:
    // Free plus cached memory in MB for each reading, at `path`.
    MeminfoFeed(const std::string& path, std::vector<int> available_mb);
    ~MeminfoFeed();
    MeminfoFeed(const MeminfoFeed&) = delete;
    MeminfoFeed& operator=(const MeminfoFeed&) = delete;

    // Figures read so far, once the reader has stopped.
    int readings() const;

private:
    void serve();
    bool settled() const;

    std::string path_;
    std::vector<int> available_mb_;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::atomic<bool> idle_{false};  // the next figure waits for a reader
    std::atomic<int> write_fd_{-1};  // -1 while waiting in open() for a reader
    std::thread thread_;
};

// The text of a meminfo with `free_kb` free and `cached_kb` cached.
std::string meminfo_text(long free_kb, long cached_kb);
