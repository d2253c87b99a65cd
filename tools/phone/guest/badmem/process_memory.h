// Another process's memory as root sees it through /proc: the process by
// its name, its rw anonymous mappings (maps, smaps), the page frames behind
// them (pagemap) and its words (mem).
#pragma once

#include <cstdint>

inline constexpr uint64_t PAGE = 4096;
inline constexpr uint64_t NO_FRAME = ~uint64_t{0};

struct Mapping {
    uint64_t start = 0;
    uint64_t end = 0;
    bool anonymous_rw = false;  // writable, private or shared, without a file or a name
};

// One line of /proc/PID/maps ("START-END PERMS OFFSET DEV INODE [NAME]");
// false when the line is not one.
bool parse_maps_line(const char* line, Mapping& mapping);

// The frame number in a pagemap entry (bits 0-54) when the page is present
// (bit 63), otherwise NO_FRAME. Without CAP_SYS_ADMIN the kernel gives
// present pages frame 0.
uint64_t present_frame(uint64_t entry);

// The pid of a running process named `name` (its comm), or -1.
int find_process(const char* name);
// Whether `pid` has ended: gone, or a zombie, whose memory is gone.
bool process_ended(int pid);

// The end of `pid`'s highest locked anonymous mapping of `min_bytes` or
// more; 0 while there is none. smaps marks a mapping that mlock has
// locked with "lo" in its VmFlags line.
uint64_t locked_mapping_end(int pid, uint64_t min_bytes);

// A process's page map, open for as long as the object lives.
class PageMap {
public:
    explicit PageMap(int pid);
    ~PageMap();
    PageMap(const PageMap&) = delete;
    PageMap& operator=(const PageMap&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // The frame of the page at `virt`: NO_FRAME while it is not present.
    uint64_t frame(uint64_t virt) const;
    // The lowest address in the process's rw anonymous mappings whose page
    // is `frame` (at the page's start), or 0 where none is.
    uint64_t find(uint64_t frame) const;

private:
    int pid_;
    int fd_;
};

// Reads the 32-bit word at `virt` through `mem` (an open /proc/PID/mem) and
// writes it back without the bits of `mask` where any is set, counting the
// writes in `cleared`; false once the word cannot be read or written (the
// mapping or the process has gone).
bool clear_bits(int mem, uint64_t virt, uint32_t mask, unsigned long& cleared);
