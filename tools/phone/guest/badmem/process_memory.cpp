/*
 * Finds a process by name, picks addresses in its mappings, translates between its virtual pages
 * and page frames, and clears bits in its words, all through files under /proc. One parser of
 * mapping lines serves both the smaps scan and the search by frame, and one decoder of page map
 * entries serves both directions of the translation. Each answer is a snapshot of a process that
 * keeps running, so a caller has to ask again before it relies on an earlier one.
 */
#include "process_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t PAGEMAP_PRESENT = uint64_t{1} << 63;
constexpr uint64_t PAGEMAP_FRAME = (uint64_t{1} << 55) - 1;
constexpr size_t SCAN_ENTRIES = 512;  // page map entries read at once: 4 KiB

// fgets, with the rest of a line longer than `size` passed over, so that
// its tail is never taken for a line of its own.
bool read_line(FILE* f, char* line, int size)
{
    if (fgets(line, size, f) == nullptr)
        return false;
    if (strchr(line, '\n') == nullptr) {
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}

}  // namespace

bool parse_maps_line(const char* line, Mapping& mapping)
{
    uint64_t start, end, inode;
    char perms[8];
    int name_at = 0;
    // %n does not add to the count, so 4 is a full match. The detail lines of smaps fail here:
    // "AnonHugePages:" begins with a hex digit, but no '-' follows it.
    if (sscanf(line, "%" SCNx64 "-%" SCNx64 " %7s %*s %*s %" SCNu64 " %n", &start, &end, perms, &inode, &name_at) < 4 ||
        name_at == 0 || end <= start || strlen(perms) != 4)
        return false;
    mapping.start = start;
    mapping.end = end;
    const char* name = line + name_at;
    // Inode 0 alone is not enough: "[heap]" and "[stack]" have it too, and their name rules them
    // out.
    mapping.anonymous_rw = perms[0] == 'r' && perms[1] == 'w' && inode == 0 && (*name == '\0' || *name == '\n');
    return true;
}

// A masked frame has at most 55 bits, so it can never equal NO_FRAME, which has all 64 set.
uint64_t present_frame(uint64_t entry) { return (entry & PAGEMAP_PRESENT) != 0 ? entry & PAGEMAP_FRAME : NO_FRAME; }

int find_process(const char* name)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    int found = -1;
    while (dirent* e = readdir(proc)) {
        char* end;
        long pid = strtol(e->d_name, &end, 10);
        // Entries such as "self" stop strtol at a letter; the caller's own process is passed over
        // as well.
        if (*end != '\0' || pid <= 0 || pid == getpid())
            continue;
        char path[64], comm[64] = {};
        snprintf(path, sizeof path, "/proc/%ld/comm", pid);
        FILE* f = fopen(path, "r");
        if (f == nullptr)
            continue;
        // The lengths must agree as well as the letters, so "ram" does not match "ramsweep". The
        // kernel keeps only 15 characters of a comm, so a longer `name` finds nothing.
        bool same = fgets(comm, sizeof comm, f) != nullptr && strcspn(comm, "\n") == strlen(name) &&
                    strncmp(comm, name, strlen(name)) == 0;
        fclose(f);
        // A zombie still shows its comm, so without this check it could be returned in place of a
        // running process of the same name.
        if (same && !process_ended(static_cast<int>(pid))) {
            found = static_cast<int>(pid);
            break;
        }
    }
    closedir(proc);
    return found;
}

bool process_ended(int pid)
{
    char path[64], stat[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return true;
    const bool read = fgets(stat, sizeof stat, f) != nullptr;
    fclose(f);
    // "PID (COMM) STATE ...": the name may hold anything, the state follows its last ')'.
    const char* close = read ? strrchr(stat, ')') : nullptr;
    return close == nullptr || close[1] != ' ' || close[2] == 'Z' || close[2] == 'X' || close[2] == 'x';
}

uint64_t locked_mapping_end(int pid, uint64_t min_bytes)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/smaps", pid);
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return 0;
    uint64_t best = 0;
    Mapping mapping;
    bool in_mapping = false;
    char line[512];
    while (read_line(f, line, sizeof line)) {
        Mapping m;
        if (parse_maps_line(line, m)) {
            mapping = m;
            in_mapping = true;
        } else if (strncmp(line, "VmFlags:", 8) == 0 && in_mapping && mapping.anonymous_rw &&
                   mapping.end - mapping.start >= min_bytes && strstr(line, " lo") != nullptr && mapping.end > best) {
            best = mapping.end;
        }
    }
    fclose(f);
    return best;
}

PageMap::PageMap(int pid) : pid_(pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/pagemap", pid);
    // A failed open is not reported here: is_open() turns false, frame() gives NO_FRAME and find()
    // gives 0.
    fd_ = open(path, O_RDONLY | O_CLOEXEC);
}

PageMap::~PageMap()
{
    if (fd_ >= 0)
        close(fd_);
}

uint64_t PageMap::frame(uint64_t virt) const
{
    uint64_t entry = 0;
    // The page map holds one 8-byte entry per virtual page: address 0x5000 is page 5, read at
    // offset 40.
    if (fd_ < 0 || pread(fd_, &entry, sizeof entry, static_cast<off_t>(virt / PAGE * sizeof entry)) !=
                       static_cast<ssize_t>(sizeof entry))
        return NO_FRAME;
    return present_frame(entry);
}

// `frame` must be a real frame number; NO_FRAME would match the first page that is not present.
uint64_t PageMap::find(uint64_t frame) const
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/maps", pid_);
    FILE* f = fd_ >= 0 ? fopen(path, "r") : nullptr;
    if (f == nullptr)
        return 0;
    uint64_t found = 0;
    char line[512];
    uint64_t entries[SCAN_ENTRIES];
    while (found == 0 && read_line(f, line, sizeof line)) {
        Mapping m;
        if (!parse_maps_line(line, m) || !m.anonymous_rw)
            continue;
        for (uint64_t page = m.start / PAGE; page < m.end / PAGE && found == 0;) {
            // A mapping of 1200 pages is read as 512, 512 and 176 entries.
            const uint64_t count = m.end / PAGE - page < SCAN_ENTRIES ? m.end / PAGE - page : SCAN_ENTRIES;
            const ssize_t got =
                pread(fd_, entries, count * sizeof entries[0], static_cast<off_t>(page * sizeof entries[0]));
            if (got <= 0)
                break;
            const uint64_t read = static_cast<uint64_t>(got) / sizeof entries[0];
            for (uint64_t i = 0; i < read; ++i) {
                if (present_frame(entries[i]) == frame) {
                    found = (page + i) * PAGE;
                    break;
                }
            }
            // Advances by the entries that arrived, not by those asked for, so a short read skips
            // no page.
            page += read;
        }
    }
    fclose(f);
    return found;
}

bool clear_bits(int mem, uint64_t virt, uint32_t mask, unsigned long& cleared)
{
    uint32_t word;
    const off_t at = static_cast<off_t>(virt);
    // /proc/PID/mem fails with EIO once the mapping is gone and with ESRCH
    // (or reads 0 bytes) once the process has gone.
    if (pread(mem, &word, sizeof word, at) != static_cast<ssize_t>(sizeof word))
        return false;
    // A word whose bits are already clear is not written, so `cleared` counts only real changes:
    // with mask 0x2000, 0xffffffff becomes 0xffffdfff and counts once.
    if ((word & mask) == 0)
        return true;
    word &= ~mask;
    if (pwrite(mem, &word, sizeof word, at) != static_cast<ssize_t>(sizeof word))
        return false;
    cleared++;
    return true;
}
