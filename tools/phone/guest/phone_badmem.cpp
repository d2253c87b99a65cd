// phone-badmem PROGRAM [BIT]
// Bad memory for the emulated phone, whose own RAM never fails: one bit of
// one word of the memory that PROGRAM (ramsweep) has locked for its test is
// held at 0, as a DRAM cell or data line stuck low would hold it.
//
// It waits for a process named PROGRAM, then for a locked anonymous mapping
// of at least one slot (28 MiB) in its /proc/PID/smaps, takes a word about
// 16 MiB below the mapping's end (inside the first slot that malloc placed there,
// past the 4 MiB + 64 bytes that the table value test rewrites at the start
// of a share), and reads the word's page frame from /proc/PID/pagemap once
// the page is present. It prints
//   "phone-badmem: pid PID: bit BIT of the word at virt 0xV (phys 0xP) stuck at 0"
// and then, every 200 microseconds, reads the word through /proc/PID/mem and
// writes it back with the bit cleared when it is set. The test's fills and
// checks of a word are tens of milliseconds apart on the phone, so every
// value with that bit set reads back without it. When the word's mapping or
// the process goes away, it prints how often it cleared the bit and exits 0.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr uint64_t SLOT_BYTES = 28u << 20;  // the smallest slot ramsweep allocates
// Not at the start of a page, so that a report's physical address shows the
// page offset it shares with the virtual one.
constexpr uint64_t WORD_BELOW_END = (16u << 20) - 0x5a4;
constexpr uint64_t PAGE = 4096;
constexpr uint64_t PAGEMAP_PRESENT = 1ull << 63;
constexpr uint64_t PAGEMAP_PFN = (1ull << 55) - 1;

void pause_us(long us)
{
    timespec t{us / 1000000, (us % 1000000) * 1000};
    nanosleep(&t, nullptr);
}

// The pid of a running process whose name is `name`, or -1.
int find_process(const char* name)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    int found = -1;
    while (dirent* e = readdir(proc)) {
        char* end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid())
            continue;
        char path[64], comm[64] = {};
        snprintf(path, sizeof path, "/proc/%ld/comm", pid);
        FILE* f = fopen(path, "r");
        if (f == nullptr)
            continue;
        bool same = fgets(comm, sizeof comm, f) != nullptr && strcspn(comm, "\n") == strlen(name) &&
                    strncmp(comm, name, strlen(name)) == 0;
        fclose(f);
        if (same) {
            found = static_cast<int>(pid);
            break;
        }
    }
    closedir(proc);
    return found;
}

// The end of the highest locked anonymous mapping of SLOT_BYTES or more: 0
// while there is none. Each mapping's "VmFlags:" line in smaps holds "lo"
// once mlock has marked it.
uint64_t locked_slot_end(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/smaps", pid);
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return 0;
    uint64_t best = 0, start = 0, end = 0;
    bool anonymous = false;
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        uint64_t s, e;
        char perms[8];
        int name_at = 0;
        if (sscanf(line, "%" SCNx64 "-%" SCNx64 " %7s %*s %*s %*s %n", &s, &e, perms, &name_at) == 3) {
            start = s;
            end = e;
            anonymous =
                strncmp(perms, "rw", 2) == 0 && (name_at == 0 || line[name_at] == '\0' || line[name_at] == '\n');
        } else if (strncmp(line, "VmFlags:", 8) == 0 && anonymous && end - start >= SLOT_BYTES &&
                   strstr(line, " lo") != nullptr && end > best) {
            best = end;
        }
    }
    fclose(f);
    return best;
}

// The physical address of `virt` in `pid`, 0 while its page is not present.
uint64_t physical(int pid, uint64_t virt)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/pagemap", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint64_t entry = 0;
    ssize_t got = pread(fd, &entry, sizeof entry, static_cast<off_t>(virt / PAGE * sizeof entry));
    close(fd);
    if (got != static_cast<ssize_t>(sizeof entry) || (entry & PAGEMAP_PRESENT) == 0 || (entry & PAGEMAP_PFN) == 0)
        return 0;
    return (entry & PAGEMAP_PFN) * PAGE + virt % PAGE;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: phone-badmem PROGRAM [BIT]\n");
        return 2;
    }
    const char* name = argv[1];
    char* end = nullptr;
    long bit = argc == 3 ? strtol(argv[2], &end, 10) : 13;
    if ((end != nullptr && *end != '\0') || bit < 0 || bit > 31) {
        fprintf(stderr, "phone-badmem: BIT is 0 to 31\n");
        return 2;
    }
    const uint32_t mask = 1u << bit;

    int pid;
    while ((pid = find_process(name)) < 0)
        pause_us(5000);
    uint64_t slot_end;
    while ((slot_end = locked_slot_end(pid)) == 0) {
        if (kill(pid, 0) < 0) {
            fprintf(stderr, "phone-badmem: %s (pid %d) ended before it locked a slot\n", name, pid);
            return 1;
        }
        pause_us(2000);
    }
    const uint64_t virt = slot_end - WORD_BELOW_END;
    uint64_t phys;
    while ((phys = physical(pid, virt)) == 0) {  // mlock is still faulting the slot in
        if (kill(pid, 0) < 0)
            return 1;
        pause_us(2000);
    }

    char path[64];
    snprintf(path, sizeof path, "/proc/%d/mem", pid);
    int mem = open(path, O_RDWR | O_CLOEXEC);
    if (mem < 0) {
        perror("phone-badmem: open /proc/PID/mem");
        return 1;
    }
    printf("phone-badmem: pid %d: bit %ld of the word at virt 0x%08" PRIx64 " (phys 0x%08" PRIx64 ") stuck at 0\n", pid,
           bit, virt, phys);
    fflush(stdout);

    const off_t at = static_cast<off_t>(virt);
    unsigned long cleared = 0;
    for (;;) {
        uint32_t word;
        // /proc/PID/mem fails with EIO once the slot is unmapped and with
        // ESRCH (or 0 bytes) once the process has gone.
        if (pread(mem, &word, sizeof word, at) != static_cast<ssize_t>(sizeof word))
            break;
        if (word & mask) {
            word &= ~mask;
            if (pwrite(mem, &word, sizeof word, at) != static_cast<ssize_t>(sizeof word))
                break;
            cleared++;
        }
        pause_us(200);
    }
    printf("phone-badmem: the word went away with %s; the bit was cleared %lu times\n", name, cleared);
    close(mem);
    return 0;
}
