// phone-badmem [--physical 0xADDRESS] PROGRAM [BIT]
// Bad memory for the emulated phone, whose own RAM never fails: one bit of
// one word is held at 0, as a DRAM cell or data line stuck low would hold
// it, in the memory of a process named PROGRAM (ramsweep). BIT is 13 unless
// given. Every 200 microseconds it reads the word through /proc/PID/mem and
// writes it back with the bit cleared when it is set. The test's fills and
// checks of a word are tens of milliseconds apart on the phone, so every
// value with that bit set reads back without it. It needs root, which alone
// reads page frames from /proc/PID/pagemap.
//
// Without --physical the word is one of PROGRAM's first slot, wherever that
// slot lies: it waits for a locked anonymous mapping of at least one slot
// (28 MiB) in /proc/PID/smaps, takes a word about 16 MiB below the
// mapping's end (inside the first slot that malloc placed there, past the
// 4 MiB + 64 bytes that the table value test rewrites at the start of a
// share), and reads the word's page frame once the page is present. When
// the word's mapping or the process goes away, it prints how often it
// cleared the bit and exits 0.
//
// With --physical the word is the one at that physical address, and it is
// bad only where PROGRAM has it: a DRAM cell that fails whoever maps it.
// It looks for the address's page frame among the pages of PROGRAM's rw
// anonymous mappings (/proc/PID/maps, /proc/PID/pagemap) and holds the bit
// for as long as the page stays at that virtual address; when it moves or
// goes it looks again, until PROGRAM ends. A page that PROGRAM never maps
// is never faulty. At the end it prints how often the page was mapped and
// the bit cleared, or that the page was never mapped, and exits 0.
//
// Each time it holds a word it prints
//   "phone-badmem: pid PID: bit BIT of the word at virt 0xV (phys 0xP) stuck at 0"
// SIGTERM or SIGINT end the watch as the end of PROGRAM does, with the same
// last line.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "command_line.h"
#include "process_memory.h"

namespace {

constexpr uint64_t SLOT_BYTES = 28u << 20;  // the smallest slot ramsweep allocates
// Not at the start of a page, so that a report's physical address shows the
// page offset it shares with the virtual one.
constexpr uint64_t WORD_BELOW_END = (16u << 20) - 0x5a4;
constexpr long HOLD_US = 200;
// A search of all of PROGRAM's pages costs the phone's one CPU some
// milliseconds; between searches it pauses this many times as long, and
// at least SEARCH_PAUSE_US, so that the watch takes a small part of it.
constexpr long SEARCH_PAUSE_FACTOR = 4;
constexpr long SEARCH_PAUSE_US = 20000;

volatile sig_atomic_t stopped = 0;

void stop(int) { stopped = 1; }

void pause_us(long us)
{
    timespec t{us / 1000000, (us % 1000000) * 1000};
    nanosleep(&t, nullptr);
}

long now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000L + t.tv_nsec / 1000;
}

// A process named `name`, waited for; -1 when the watch was stopped first.
int wait_for_process(const char* name)
{
    int pid;
    while ((pid = find_process(name)) < 0) {
        if (stopped)
            return -1;
        pause_us(5000);
    }
    return pid;
}

int open_mem(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/mem", pid);
    return open(path, O_RDWR | O_CLOEXEC);
}

void say_held(int pid, unsigned bit, uint64_t virt, uint64_t phys)
{
    printf("phone-badmem: pid %d: bit %u of the word at virt 0x%08" PRIx64 " (phys 0x%08" PRIx64 ") stuck at 0\n", pid,
           bit, virt, phys);
    fflush(stdout);
}

int slot_word(const BadmemArgs& args)
{
    const uint32_t mask = 1u << args.bit;
    const int pid = wait_for_process(args.program);
    if (pid < 0)
        return 1;
    uint64_t slot_end;
    while ((slot_end = locked_mapping_end(pid, SLOT_BYTES)) == 0) {
        if (process_ended(pid) || stopped) {
            fprintf(stderr, "phone-badmem: %s (pid %d) ended before it locked a slot\n", args.program, pid);
            return 1;
        }
        pause_us(2000);
    }
    const uint64_t virt = slot_end - WORD_BELOW_END;
    const PageMap pagemap(pid);
    uint64_t frame;
    // mlock is still faulting the slot in; frame 0 is what a user without root reads.
    while ((frame = pagemap.frame(virt)) == NO_FRAME || frame == 0) {
        if (process_ended(pid) || stopped)
            return 1;
        pause_us(2000);
    }
    const int mem = open_mem(pid);
    if (mem < 0) {
        perror("phone-badmem: open /proc/PID/mem");
        return 1;
    }
    say_held(pid, args.bit, virt, frame * PAGE + virt % PAGE);

    unsigned long cleared = 0;
    while (!stopped && clear_bits(mem, virt, mask, cleared))
        pause_us(HOLD_US);
    printf("phone-badmem: the word went away with %s; the bit was cleared %lu times\n", args.program, cleared);
    close(mem);
    return 0;
}

int physical_cell(const BadmemArgs& args)
{
    const uint32_t mask = 1u << args.bit;
    const uint64_t frame = args.address / PAGE, offset = args.address % PAGE;
    const int pid = wait_for_process(args.program);
    unsigned long mapped = 0, cleared = 0;
    if (pid >= 0) {
        const PageMap pagemap(pid);
        const int mem = open_mem(pid);
        while (!stopped && pagemap.is_open() && mem >= 0) {
            const long searched = now_us();
            const uint64_t page = pagemap.find(frame);
            if (page == 0) {
                if (process_ended(pid))
                    break;
                const long took = now_us() - searched;
                pause_us(took * SEARCH_PAUSE_FACTOR > SEARCH_PAUSE_US ? took * SEARCH_PAUSE_FACTOR : SEARCH_PAUSE_US);
                continue;
            }
            mapped++;
            say_held(pid, args.bit, page + offset, args.address);
            // The frame is checked before each write: a write through
            // /proc/PID/mem lands on whatever page that address has now.
            while (!stopped && pagemap.frame(page) == frame && clear_bits(mem, page + offset, mask, cleared))
                pause_us(HOLD_US);
        }
        if (mem >= 0)
            close(mem);
    }
    if (mapped == 0)
        printf("phone-badmem: phys 0x%08" PRIx64 " was never mapped in %s%s: its page was never faulty\n", args.address,
               args.program, pid < 0 ? " (no such process was seen)" : "");
    else
        printf("phone-badmem: phys 0x%08" PRIx64
               " was mapped %lu time%s in %s (pid %d); the bit was cleared %lu time%s\n",
               args.address, mapped, mapped == 1 ? "" : "s", args.program, pid, cleared, cleared == 1 ? "" : "s");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    BadmemArgs args;
    char why[160];
    if (parse_command_line(argc, argv, args, why, sizeof why) != 0) {
        fprintf(stderr, "%s\n", why);
        return 2;
    }
    if (args.physical && geteuid() != 0) {
        fprintf(stderr, "phone-badmem: --physical needs root: the page map shows page frames to root alone\n");
        return 2;
    }
    struct sigaction action = {};
    action.sa_handler = stop;  // no SA_RESTART: a signal ends the pause it comes in
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    return args.physical ? physical_cell(args) : slot_word(args);
}
