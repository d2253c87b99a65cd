// The engine's tests against the C library doing the same passes over the
// same memory, and the peers memtester and stressapptest, in one run:
//
//     engine_bench [--json] [--repeats N] [--peers]
//
// Every figure of a test has a partner that moves the same bytes over the
// same shares with the same reuse:
// - a fill test writes a share, reads and rewrites it, reads it again; its
//   partner is memset over the share, two half-copies that read and write it
//   once (memcpy of the lower half onto the upper and back) and memcmp of
//   the halves;
// - the table test places a table, checks it, copies 2 MiB twelve times and
//   compares 4 KiB after each copy; its partner does the same copies and
//   compares with memcpy and memcmp alone.
// A test and its partner run in pairs, one after the other, the order
// turning from pair to pair and the tests taking turns, so that a change in
// the machine's load between runs hits both; each ratio is the median of the
// pairs' ratios, printed with the lowest and highest.
//
// Traffic is bytes read plus bytes written by the program, per second; the
// engine's whole sequence and the peers are also counted as bytes compared
// (read and checked against what should be there) per second, and as bytes
// under test per second (the memory covered by one whole sequence).
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ramsweep/controller/slot_pool.h"
#include "ramsweep/engine/memmain.h"
#include "ramsweep/engine/pattern_tests.h"
#include "ramsweep/engine/table_test.h"
#include "ramsweep/shared/run_state.h"

namespace {

constexpr uint64_t MIB = 1u << 20;
constexpr unsigned SLOTS = 8;                  // slots of one cycle, as the program holds many
constexpr uint64_t LARGE_BYTES = 1024 * MIB;   // far beyond any on-chip cache
constexpr unsigned THREAD_COUNTS[] = {1, 4, 8};
constexpr uint32_t TABLE_COPIES = 2 * TABLE_COPY_SHIFTS.size() * TABLE_COPY_REPEATS;

FILE* report = stdout;
std::vector<std::string> json;

double now_seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPUs this process may run on.
std::vector<int> allowed_cpus()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    return cpus;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- workers: one pinned thread per share, started together ----

struct Share {
    uint8_t* start;
    uint32_t length;
};
using Work = void (*)(const Share&);

class Workers {
public:
    explicit Workers(unsigned count) : count_(count), cpus_(allowed_cpus())
    {
        threads_.resize(count);
        for (unsigned k = 0; k < count; ++k) {
            args_.push_back({this, k});
        }
        for (unsigned k = 0; k < count; ++k)
            pthread_create(&threads_[k], nullptr, entry, &args_[k]);
    }
    ~Workers()
    {
        pthread_mutex_lock(&lock_);
        quit_ = true;
        pthread_cond_broadcast(&start_);
        pthread_mutex_unlock(&lock_);
        for (pthread_t t : threads_)
            pthread_join(t, nullptr);
    }
    // Runs work on every share (one per worker); the seconds from the start
    // of the first to the end of the last.
    double run(Work work, const std::vector<Share>& shares)
    {
        pthread_mutex_lock(&lock_);
        work_ = work;
        shares_ = &shares;
        finished_ = 0;
        const double start = now_seconds();
        ++generation_;
        pthread_cond_broadcast(&start_);
        while (finished_ < count_)
            pthread_cond_wait(&done_, &lock_);
        const double seconds = now_seconds() - start;
        pthread_mutex_unlock(&lock_);
        return seconds;
    }

private:
    struct Arg {
        Workers* pool;
        unsigned index;
    };
    static void* entry(void* p)
    {
        const Arg* arg = static_cast<Arg*>(p);
        arg->pool->loop(arg->index);
        return nullptr;
    }
    void loop(unsigned index)
    {
        // One CPU per worker where the machine has them, so that a worker is
        // not moved between cores (and caches) in the middle of a figure.
        if (!cpus_.empty()) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpus_[index % cpus_.size()], &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        }
        unsigned seen = 0;
        for (;;) {
            pthread_mutex_lock(&lock_);
            while (generation_ == seen && !quit_)
                pthread_cond_wait(&start_, &lock_);
            if (quit_) {
                pthread_mutex_unlock(&lock_);
                return;
            }
            seen = generation_;
            const Work work = work_;
            const Share share = (*shares_)[index];
            pthread_mutex_unlock(&lock_);
            work(share);
            pthread_mutex_lock(&lock_);
            if (++finished_ == count_)
                pthread_cond_signal(&done_);
            pthread_mutex_unlock(&lock_);
        }
    }

    unsigned count_;
    std::vector<int> cpus_;
    std::vector<pthread_t> threads_;
    std::vector<Arg> args_;
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t start_ = PTHREAD_COND_INITIALIZER;
    pthread_cond_t done_ = PTHREAD_COND_INITIALIZER;
    unsigned generation_ = 0;
    unsigned finished_ = 0;
    bool quit_ = false;
    Work work_ = nullptr;
    const std::vector<Share>* shares_ = nullptr;
};

// ---- the work: engine tests and their partners ----

volatile int sink;  // keeps the library's compares

void arithmetic(const Share& s) { sink = ddr_arithmatic_sequence_test(s.start, s.length) != nullptr; }
void specific(const Share& s) { sink = ddr_specific_value_test(s.start, s.length, SPECIFIC_TEST_VALUE) != nullptr; }
void random_values(const Share& s) { sink = ddr_random_value_test(s.start, s.length, RANDOM_TEST_SEED) != nullptr; }
void table(const Share& s) { sink = ddr_table_value_test(s.start, s.length); }

// A write sweep, a read-and-write sweep, a read sweep over the share's words.
void fill_partner(const Share& s)
{
    const uint32_t bytes = s.length / 4 * 4;
    const uint32_t half = bytes / 2;
    memset(s.start, 0x5A, bytes);
    memcpy(s.start + half, s.start, half);
    memcpy(s.start, s.start + half, half);
    sink = memcmp(s.start, s.start + half, half);
}

void table_partner(const Share& s)
{
    uint8_t* const placed = s.start + TABLE_OFFSET;
    int differ = 0;
    for (const ReferenceTable& t : REFERENCE_TABLES) {
        memcpy(placed, t.data(), sizeof t);
        differ += memcmp(placed, t.data(), sizeof t) != 0;
        for (uint32_t shift : TABLE_COPY_SHIFTS) {
            uint8_t* const copy = s.start + TABLE_COPY_LENGTH + shift;
            for (int repeat = 0; repeat < TABLE_COPY_REPEATS; ++repeat) {
                memcpy(copy, s.start, TABLE_COPY_LENGTH);
                differ += memcmp(copy + TABLE_OFFSET, placed, sizeof t) != 0;
            }
        }
    }
    sink = differ;
}

struct TestKind {
    const char* name;
    Work test;
    Work partner;
    const char* partner_name;
    // Bytes read plus written, and bytes compared, over one share.
    double (*traffic)(uint32_t length);
    double (*compared)(uint32_t length);
};

double fill_traffic(uint32_t length) { return 4.0 * (length / 4 * 4); }
double fill_compared(uint32_t length) { return 2.0 * (length / 4 * 4); }
double table_traffic(uint32_t)
{
    const double copies = TABLE_COPY_SHIFTS.size() * TABLE_COPY_REPEATS;
    const double per_table = 2.0 * 4096 + copies * 2.0 * (TABLE_COPY_LENGTH + 4096);  // place, CRC; copy, compare
    return 2 * per_table;
}
double table_compared(uint32_t) { return TABLE_COPIES * 4096.0; }

const TestKind TESTS[] = {
    {"arithmetic", arithmetic, fill_partner, "memset+memcpy+memcmp", fill_traffic, fill_compared},
    {"specific", specific, fill_partner, "memset+memcpy+memcmp", fill_traffic, fill_compared},
    {"random", random_values, fill_partner, "memset+memcpy+memcmp", fill_traffic, fill_compared},
    {"table", table, table_partner, "memcpy+memcmp", table_traffic, table_compared},
};

// ---- memory ----

uint8_t* map_locked(uint64_t bytes)
{
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) {
        perror("mmap");
        exit(1);
    }
    mlock(p, bytes);  // best effort: unlocked memory only risks paging
    return static_cast<uint8_t*>(p);
}

// The slots of one cycle, each from the allocator as the program gets them
// and so not on a 64 KiB boundary.
std::vector<uint8_t*> allocate_slots(uint32_t slot_bytes)
{
    std::vector<uint8_t*> slots;
    for (unsigned i = 0; i < SLOTS; ++i) {
        auto* s = static_cast<uint8_t*>(calloc(1, slot_bytes));
        if (s == nullptr) {
            fprintf(stderr, "out of memory\n");
            exit(1);
        }
        mlock(s, slot_bytes);
        slots.push_back(s);
    }
    return slots;
}

void free_slots(const std::vector<uint8_t*>& slots, uint32_t slot_bytes)
{
    for (uint8_t* s : slots) {
        munlock(s, slot_bytes);
        free(s);
    }
}

// The shares memmain gives its workers in a slot at `slot`.
void add_shares(std::vector<Share>& shares, uint8_t* slot, uint32_t size, unsigned workers)
{
    const uintptr_t misalignment = reinterpret_cast<uintptr_t>(slot) % AREA_ALIGNMENT;
    uint8_t* area = slot;
    uint32_t area_size = size;
    if (misalignment != 0) {
        area += AREA_ALIGNMENT - misalignment;
        area_size -= AREA_ALIGNMENT;
    }
    const uint32_t chunk = area_size / workers;
    for (unsigned k = 0; k < workers; ++k)
        shares.push_back({area + uintptr_t{k} * chunk, chunk});
}

// ---- figures ----

struct Pairs {
    std::vector<double> test, partner, ratio;
};

struct Footprint {
    const char* name;  // "slot" or "large"
    // Per worker: one share list per slot of the cycle (slot) or one (large).
    std::vector<std::vector<Share>> passes;
};

double run_passes(Workers& workers, Work work, const Footprint& f)
{
    double seconds = 0;
    for (const std::vector<Share>& shares : f.passes)
        seconds += workers.run(work, shares);
    return seconds;
}

void print_row(const char* name, unsigned threads, const char* footprint, double bytes, double compared,
               const Pairs& p, int repeats)
{
    const double t = median(p.test);
    const double b = median(p.partner);
    const double gbps = bytes / t / 1e9;
    const double baseline = bytes / b / 1e9;
    const double ratio = median(p.ratio);
    const auto [lo, hi] = std::minmax_element(p.ratio.begin(), p.ratio.end());
    fprintf(report, "  %-10s %2u %-5s %8.2f %8.2f %10.2f %7.3f  %5.3f-%5.3f  %d\n", name, threads, footprint, gbps,
            compared / t / 1e9, baseline, ratio, *lo, *hi, repeats);
    char line[256];
    snprintf(line, sizeof line,
             "{\"figure\":\"%s\",\"threads\":%u,\"footprint\":\"%s\",\"gbps\":%.3f,\"baseline_gbps\":%.3f,"
             "\"ratio\":%.3f}",
             name, threads, footprint, gbps, baseline, ratio);
    json.emplace_back(line);
}

void engine_tests(unsigned threads, int repeats, uint8_t* large)
{
    Workers workers(threads);
    std::vector<Footprint> footprints;

    // Slots as the program sizes them for this many workers, each split as
    // memmain splits it.
    const uint32_t slot_bytes = static_cast<uint32_t>(slot_mb_for_cores(threads)) << 20;
    const std::vector<uint8_t*> slots = allocate_slots(slot_bytes);
    Footprint slot{"slot", {}};
    for (uint8_t* s : slots) {
        slot.passes.emplace_back();
        add_shares(slot.passes.back(), s, slot_bytes, threads);
    }
    footprints.push_back(slot);
    Footprint big{"large", {{}}};
    const uint64_t share = LARGE_BYTES / threads / 4 * 4;
    for (unsigned k = 0; k < threads; ++k)
        big.passes[0].push_back({large + k * share, static_cast<uint32_t>(share)});
    footprints.push_back(big);

    for (const Footprint& f : footprints) {
        const uint32_t length = f.passes[0][0].length;
        double shares = 0;
        for (const auto& pass : f.passes)
            shares += static_cast<double>(pass.size());
        // Warm up: every page in, the caches and the clock settled.
        for (const TestKind& t : TESTS) {
            run_passes(workers, t.test, f);
            run_passes(workers, t.partner, f);
        }
        std::vector<Pairs> pairs(std::size(TESTS));
        for (int r = 0; r < repeats; ++r) {
            for (size_t n = 0; n < std::size(TESTS); ++n) {
                const size_t i = (n + static_cast<size_t>(r)) % std::size(TESTS);
                const TestKind& t = TESTS[i];
                double test_s, partner_s;
                if ((r + static_cast<int>(n)) % 2 == 0) {
                    test_s = run_passes(workers, t.test, f);
                    partner_s = run_passes(workers, t.partner, f);
                } else {
                    partner_s = run_passes(workers, t.partner, f);
                    test_s = run_passes(workers, t.test, f);
                }
                pairs[i].test.push_back(test_s);
                pairs[i].partner.push_back(partner_s);
                pairs[i].ratio.push_back(partner_s / test_s);
            }
        }
        for (size_t i = 0; i < std::size(TESTS); ++i)
            print_row(TESTS[i].name, threads, f.name, shares * TESTS[i].traffic(length),
                      shares * TESTS[i].compared(length), pairs[i], repeats);
    }
    free_slots(slots, slot_bytes);
}

void peer_row(const char* name, unsigned threads, double compared_gbps, double under_test_gbps, const char* how)
{
    fprintf(report, "  %-13s %2u %12.3f %12.4f  %s\n", name, threads, compared_gbps, under_test_gbps, how);
    char line[256];
    snprintf(line, sizeof line, "{\"figure\":\"%s\",\"threads\":%u,\"compared_gbps\":%.4f,\"under_test_gbps\":%.5f}",
             name, threads, compared_gbps, under_test_gbps);
    json.emplace_back(line);
}

// The whole sequence as the program runs it: memmain over the cycle's slots.
void engine_sequence(unsigned threads, int repeats)
{
    const uint32_t slot_bytes = static_cast<uint32_t>(slot_mb_for_cores(threads)) << 20;
    const std::vector<uint8_t*> slots = allocate_slots(slot_bytes);
    run_state().num_cores = threads;
    run_state().cycle_slots = 0;
    std::vector<double> seconds;
    for (int r = 0; r <= std::max(1, repeats / 2); ++r) {
        const double start = now_seconds();
        for (uint8_t* s : slots)
            memmain(slot_bytes, s, 1, TEST_ALL);
        if (r > 0)  // the first cycle brings the pages in
            seconds.push_back(now_seconds() - start);
    }
    const double area = double{SLOTS} * (slot_bytes - AREA_ALIGNMENT);
    const double share = (slot_bytes - AREA_ALIGNMENT) / threads;
    const double per_share = 3 * fill_compared(static_cast<uint32_t>(share)) + table_compared(0);
    const double compared = double{SLOTS} * threads * per_share;
    const double t = median(seconds);
    peer_row("engine", threads, compared / t / 1e9, area / t / 1e9,
             "memmain over 8 slots: the fill tests' two checking sweeps and the table compares; "
             "under test = the slots' areas");
    free_slots(slots, slot_bytes);
}

// ---- peers ----

// Runs a command, its output into `out`; the seconds it took, or -1.
double run_command(const std::string& command, std::string& out)
{
    const double start = now_seconds();
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    const int status = pclose(p);
    return status == 0 ? now_seconds() - start : -1;
}

// memtester over `mib` MiB, one loop. Each "testing" mark of its progress is
// one compare of the buffer's two halves (all the buffer read and checked);
// a test without such marks compares once per fill of the buffer, counted by
// its progress spinner against Random Value's single fill.
void memtester_peer(unsigned mib)
{
    std::string out;
    const double seconds = run_command("memtester " + std::to_string(mib) + "M 1 2>&1", out);
    if (seconds < 0) {
        fprintf(report, "  memtester     failed or missing\n");
        return;
    }
    for (char& c : out)
        if (c == '\b')
            c = ' ';
    double compares = 0;
    double spin_per_fill = 0;
    size_t at = 0;
    while ((at = out.find("\n  ", at)) != std::string::npos) {
        const size_t colon = out.find(':', at);
        const size_t end = out.find('\n', at + 1);
        if (colon == std::string::npos || colon > end)
            break;
        const std::string name = out.substr(at + 3, colon - at - 3);
        const std::string body = out.substr(colon + 1, end - colon - 1);
        double marks = 0, spins = 0;
        for (size_t i = body.find("testing"); i != std::string::npos; i = body.find("testing", i + 1))
            ++marks;
        for (char c : body)
            spins += c == '\\' || c == '|' || c == '/' || c == '-';
        if (name.rfind("Random Value", 0) == 0)
            spin_per_fill = spins;
        if (marks > 0)
            compares += marks;
        else if (spins > 0 && spin_per_fill > 0)
            compares += std::max(1.0, spins / spin_per_fill);
        else
            compares += 1;
        at = end;
    }
    const double bytes = static_cast<double>(mib) * MIB;
    char how[160];
    snprintf(how, sizeof how, "%u MiB, one loop, %.0f compares of the whole buffer in %.1f s", mib, compares, seconds);
    peer_row("memtester", 1, compares * bytes / seconds / 1e9, bytes / seconds / 1e9, how);
}

// stressapptest's copy threads check every page they copy, so the bytes
// copied are the bytes compared and tested.
void stressapptest_peer(unsigned threads, unsigned mib, unsigned seconds)
{
    std::string out;
    const std::string command = "stressapptest -s " + std::to_string(seconds) + " -M " + std::to_string(mib) +
                                " -m " + std::to_string(threads) + " 2>&1";
    if (run_command(command, out) < 0) {
        fprintf(report, "  stressapptest failed or missing\n");
        return;
    }
    const size_t at = out.find("Memory Copy: ");
    double copied_mib = 0, mib_per_s = 0;
    if (at == std::string::npos ||
        sscanf(out.c_str() + at, "Memory Copy: %lfM at %lfMB/s", &copied_mib, &mib_per_s) != 2) {
        fprintf(report, "  stressapptest: no Memory Copy figure\n");
        return;
    }
    const double gbps = mib_per_s * MIB / 1e9;
    char how[160];
    snprintf(how, sizeof how, "%u MiB, %u s, %.0f MiB copied and checked", mib, seconds, copied_mib);
    peer_row("stressapptest", threads, gbps, gbps, how);
}

}  // namespace

int main(int argc, char** argv)
{
    bool print_json = false;
    bool peers = false;
    const auto cpus = static_cast<unsigned>(allowed_cpus().size());
    // Fewer repetitions on a small machine, where 8 workers share few cores.
    int repeats = cpus >= 8 ? 9 : 5;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0)
            print_json = true;
        else if (strcmp(argv[i], "--peers") == 0)
            peers = true;
        else if (strcmp(argv[i], "--repeats") == 0 && i + 1 < argc)
            repeats = std::max(1, atoi(argv[++i]));
        else {
            fprintf(stderr, "usage: %s [--json] [--peers] [--repeats N]\n", argv[0]);
            return 2;
        }
    }
    // The passes print a line each; the figures go to the real standard output.
    report = fdopen(dup(1), "w");
    if (report == nullptr || freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    setvbuf(report, nullptr, _IOLBF, 0);

    double load[3] = {};
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
            load[0] = -1;
        fclose(f);
    }
    fprintf(report, "ramsweep engine benchmark: %u CPUs, load average %.2f at the start, %d pairs per figure%s\n", cpus,
            load[0], repeats, cpus >= 8 ? "" : " (fewer on a machine with under 8 CPUs)");
    fprintf(report,
            "GB/s = bytes read + written per second; cmp GB/s = bytes compared per second; partner = the C library\n"
            "doing the same passes; ratio = partner time / test time, median of the pairs (lowest-highest)\n\n");
    fprintf(report, "  %-10s %2s %-5s %8s %8s %10s %7s  %-11s  %s\n", "test", "th", "foot", "GB/s", "cmp GB/s",
            "partner", "ratio", "spread", "pairs");

    uint8_t* const large = map_locked(LARGE_BYTES);
    for (unsigned threads : THREAD_COUNTS)
        engine_tests(threads, repeats, large);
    munmap(large, LARGE_BYTES);

    fprintf(report, "\n  %-13s %2s %12s %12s  %s\n", "sequence", "th", "cmp GB/s", "tested GB/s", "how counted");
    for (unsigned threads : THREAD_COUNTS)
        engine_sequence(threads, repeats);
    if (peers) {
        memtester_peer(64);
        stressapptest_peer(1, 256, cpus >= 8 ? 10 : 5);
        stressapptest_peer(8, 256, cpus >= 8 ? 10 : 5);
    }
    if (print_json) {
        fprintf(report, "\n");
        for (const std::string& line : json)
            fprintf(report, "%s\n", line.c_str());
    }
    fclose(report);
    return 0;
}
