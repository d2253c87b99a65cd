// The engine's tests against the C library doing the same passes over the
// same memory, and the peers memtester and stressapptest, in one run:
//
//     engine_bench [--json] [--runs N] [--pairs N] [--peers] [--test NAME] [--threads N]
//
// --test and --threads (each may be given more than once) measure only those
// tests and thread counts, for a quick look at one figure.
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
// A test and its partner run in pairs, one after the other. Within every
// figure half the pairs run the test first and half the partner first, so
// that whatever the first of two runs gains or loses (a warm cache, a clock
// that has not risen yet) falls on both alike; the order effect printed is
// the median ratio of the test-first pairs over that of the partner-first
// pairs, less 1. Each figure's ratio is the median of its pairs' ratios.
// A test too short to be timed in one run (the table test) sums several
// runs into each half of a pair, the two taking turns run by run, so that a
// burst of the machine's other work falls on both halves alike rather than
// on whichever half it happened to meet.
//
// The whole set runs several times in one invocation (--runs, default 3):
// each figure is printed as the median of the runs' figures with the lowest
// and highest, and the machine's load is printed before and after each run.
//
// Traffic is bytes read plus written by the program, per second. The
// engine's whole sequence and the peers are also counted as bytes compared
// (read and checked against what should be there) per second, and as bytes
// under test per second (the memory covered by one whole sequence), each
// peer from what it documents it does, on the engine's own footprint and
// thread count; the output shows the arithmetic.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ramsweep/controller/slot_pool.h"
#include "ramsweep/engine/memmain.h"
#include "ramsweep/engine/pattern_tests.h"
#include "ramsweep/engine/table_value_test.h"
#include "ramsweep/shared/run_state.h"

namespace {

constexpr uint64_t MIB = 1u << 20;
constexpr unsigned SLOTS = 8;                 // slots of one cycle, as the program holds many
constexpr uint64_t LARGE_BYTES = 1024 * MIB;  // far beyond any on-chip cache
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
    // Run on every share before each timed run of the test or its partner,
    // untimed; or null.
    Work before = nullptr;
    // Timed runs summed into each half of a pair: more than one for a test
    // so short (5 ms at 8 threads) that one run is too short to time; the
    // halves take turns run by run after one untimed turn, so that no timed
    // run follows the work of the test before the pair.
    int repeats = 1;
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

// The last-level cache's size, or a size beyond any where the system does
// not say.
uint64_t last_level_cache_bytes()
{
    const long bytes = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return bytes > 0 ? static_cast<uint64_t>(bytes) : 64 * MIB;
}

// The cache as the fill tests leave it for the table test in the program:
// full of dirty lines of the share's other bytes, those the table test
// touches (its first 4 MiB) in DRAM. Without it the second of a pair would
// find the first one's copies in the cache, and the first alone would write
// back what the test before it left dirty: the figure would say which ran
// first rather than which is faster. (The flush is x86's: the figures are
// taken there.)
void as_after_fill_tests(const Share& s)
{
    static const uint64_t dirty = 2 * last_level_cache_bytes();
    if (s.length > TABLE_TEST_FOOTPRINT)
        memset(s.start + TABLE_TEST_FOOTPRINT, 0x5A, std::min<uint64_t>(s.length - TABLE_TEST_FOOTPRINT, dirty));
#if defined(__x86_64__) || defined(__i386__)
    constexpr uint32_t LINE = 64;
    for (uint32_t at = 0; at < TABLE_TEST_FOOTPRINT + LINE; at += LINE)
        _mm_clflush(s.start + at);
    _mm_mfence();
#endif
}

const TestKind TESTS[] = {
    {"arithmetic", arithmetic, fill_partner, "memset+memcpy+memcmp", fill_traffic, fill_compared},
    {"specific", specific, fill_partner, "memset+memcpy+memcmp", fill_traffic, fill_compared},
    {"random", random_values, fill_partner, "memset+memcpy+memcmp", fill_traffic, fill_compared},
    {"table", table, table_partner, "memcpy+memcmp", table_traffic, table_compared, as_after_fill_tests, 8},
};

// What is measured (--test, --threads; all by default).
std::vector<const TestKind*> measured_tests;
std::vector<unsigned> measured_threads;

const TestKind* find_test(const char* name)
{
    for (const TestKind& t : TESTS)
        if (strcmp(t.name, name) == 0)
            return &t;
    return nullptr;
}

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

// The machine's load average over the last minute.
double load_average()
{
    double load = -1;
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &load) != 1)
            load = -1;
        fclose(f);
    }
    return load;
}

// One figure of one run.
struct RunFigure {
    double gbps, compared_gbps, baseline_gbps, ratio;
    std::vector<double> test_first, partner_first;  // the pairs' ratios by order
};

// A figure over all runs, in the order first measured.
struct Figure {
    std::string name;
    unsigned threads;
    std::string footprint;
    std::vector<RunFigure> runs;
};
std::vector<Figure> figures;

Figure& figure(const std::string& name, unsigned threads, const std::string& footprint)
{
    for (Figure& f : figures)
        if (f.name == name && f.threads == threads && f.footprint == footprint)
            return f;
    figures.push_back({name, threads, footprint, {}});
    return figures.back();
}

// A peer's or the engine sequence's figures over all runs.
struct Rate {
    double compared_gbps, under_test_gbps;
};
struct PeerFigure {
    std::string name;
    unsigned threads;
    std::vector<Rate> runs;
    std::string how;  // the arithmetic of the last run
};
std::vector<PeerFigure> peer_figures;

void add_peer_run(const std::string& name, unsigned threads, Rate rate, const std::string& how)
{
    for (PeerFigure& f : peer_figures) {
        if (f.name == name && f.threads == threads) {
            f.runs.push_back(rate);
            f.how = how;
            return;
        }
    }
    peer_figures.push_back({name, threads, {rate}, how});
}

struct Spread {
    double median, lo, hi;
};
template <class Get, class T>
Spread spread_of(const std::vector<T>& runs, Get get)
{
    std::vector<double> v;
    for (const T& r : runs)
        v.push_back(get(r));
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return {median(v), *lo, *hi};
}

struct Footprint {
    const char* name;  // "slot" or "large"
    // Per worker: one share list per slot of the cycle (slot) or one (large).
    std::vector<std::vector<Share>> passes;
};

// The seconds of `work` (the kind's test or its partner) over every pass
// of the footprint, each pass after `before` (untimed) where there is one.
double run_passes(Workers& workers, const TestKind& kind, Work work, const Footprint& f)
{
    double seconds = 0;
    for (const std::vector<Share>& shares : f.passes) {
        if (kind.before != nullptr)
            workers.run(kind.before, shares);
        seconds += workers.run(work, shares);
    }
    return seconds;
}

struct PairSeconds {
    double test = 0, partner = 0;
};

// One pair: the test and its partner over the footprint, `repeats` runs
// each, taking turns (after one untimed turn where that is more than one),
// the one named by `test_first` starting every turn.
PairSeconds run_pair(Workers& workers, const TestKind& kind, const Footprint& f, bool test_first)
{
    PairSeconds pair;
    for (int r = kind.repeats > 1 ? -1 : 0; r < kind.repeats; ++r) {
        for (const bool test : {test_first, !test_first}) {
            const double seconds = run_passes(workers, kind, test ? kind.test : kind.partner, f);
            if (r >= 0)
                (test ? pair.test : pair.partner) += seconds;
        }
    }
    return pair;
}

void engine_tests(unsigned threads, int pairs, uint8_t* large)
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
        for (const TestKind* t : measured_tests)
            run_pair(workers, *t, f, true);
        struct Times {
            std::vector<double> test, partner, ratio, test_first, partner_first;
        };
        const size_t kinds = measured_tests.size();
        std::vector<Times> times(kinds);
        for (int r = 0; r < pairs; ++r) {
            // The tests take turns; within each test's pairs the order
            // alternates with the pair's number alone.
            for (size_t n = 0; n < kinds; ++n) {
                const size_t i = (n + static_cast<size_t>(r)) % kinds;
                const TestKind& t = *measured_tests[i];
                const bool test_first = r % 2 == 0;
                const PairSeconds pair = run_pair(workers, t, f, test_first);
                const double ratio = pair.partner / pair.test;
                times[i].test.push_back(pair.test);
                times[i].partner.push_back(pair.partner);
                times[i].ratio.push_back(ratio);
                (test_first ? times[i].test_first : times[i].partner_first).push_back(ratio);
            }
        }
        for (size_t i = 0; i < kinds; ++i) {
            const TestKind& kind = *measured_tests[i];
            const double bytes = kind.repeats * shares * kind.traffic(length);
            const double compared = kind.repeats * shares * kind.compared(length);
            const double t = median(times[i].test);
            figure(kind.name, threads, f.name)
                .runs.push_back({bytes / t / 1e9, compared / t / 1e9, bytes / median(times[i].partner) / 1e9,
                                 median(times[i].ratio), times[i].test_first, times[i].partner_first});
        }
    }
    free_slots(slots, slot_bytes);
}

// The footprint of the engine's whole sequence at this many workers: the
// cycle's slots, as the program sizes them.
uint32_t slot_bytes_for(unsigned threads) { return static_cast<uint32_t>(slot_mb_for_cores(threads)) << 20; }
unsigned footprint_mib(unsigned threads) { return SLOTS * (slot_bytes_for(threads) >> 20); }

// The whole sequence as the program runs it: memmain over the cycle's slots.
void engine_sequence(unsigned threads, int cycles)
{
    const uint32_t slot_bytes = slot_bytes_for(threads);
    const std::vector<uint8_t*> slots = allocate_slots(slot_bytes);
    run_state().num_cores = threads;
    run_state().cycle_slots = 0;
    std::vector<double> seconds;
    for (int r = 0; r <= cycles; ++r) {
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
    char how[256];
    snprintf(how, sizeof how,
             "memmain over %u slots of %u MiB (%u MiB), %.3f s a cycle: %.0f MiB compared (the fill tests' two "
             "checking sweeps, the table compares) / %.3f s; under test %.0f MiB (the areas) / %.3f s",
             SLOTS, slot_bytes >> 20, footprint_mib(threads), t, compared / MIB, t, area / MIB, t);
    add_peer_run("engine", threads, {compared / t / 1e9, area / t / 1e9}, how);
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

// memtester's tests that fill the buffer and compare its halves once each
// (Random Value to Sequential Increment), besides its Stuck Address, which it
// always runs. Its bit-pattern tests sweep the buffer 64 to 512 times each
// with the same compare loop: on the engine's footprint they would take
// minutes per run and add no other kind of work.
constexpr const char* MEMTESTER_TESTS = "0xff";

// memtester over `mib` MiB, one loop. Each "testing" mark of its progress is
// one compare of the buffer's two halves (all the buffer read and checked);
// a test without such marks compares once per fill of the buffer, counted by
// its progress spinner against Random Value's single fill.
void memtester_peer(unsigned mib)
{
    std::string out;
    const double seconds = run_command(
        std::string("MEMTESTER_TEST_MASK=") + MEMTESTER_TESTS + " memtester " + std::to_string(mib) + "M 1 2>&1", out);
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
    char how[256];
    snprintf(how, sizeof how,
             "%u MiB, one loop, tests %s, %.1f s: %.0f compares of the whole buffer x %u MiB / %.1f s; "
             "under test %u MiB / %.1f s",
             mib, MEMTESTER_TESTS, seconds, compares, mib, seconds, mib, seconds);
    add_peer_run("memtester", 1, {compares * bytes / seconds / 1e9, bytes / seconds / 1e9}, how);
}

// stressapptest's "Memory Copy" figure counts the bytes its copy threads
// read plus the bytes they write; every page copied is checked, so the bytes
// copied and checked per second are half of it.
void stressapptest_peer(unsigned threads, unsigned mib, unsigned seconds)
{
    std::string out;
    const std::string command = "stressapptest -s " + std::to_string(seconds) + " -M " + std::to_string(mib) + " -m " +
                                std::to_string(threads) + " 2>&1";
    if (run_command(command, out) < 0) {
        fprintf(report, "  stressapptest failed or missing\n");
        return;
    }
    const size_t at = out.find("Memory Copy: ");
    double traffic_mib = 0, mib_per_s = 0;
    if (at == std::string::npos ||
        sscanf(out.c_str() + at, "Memory Copy: %lfM at %lfMB/s", &traffic_mib, &mib_per_s) != 2) {
        fprintf(report, "  stressapptest: no Memory Copy figure\n");
        return;
    }
    const double gbps = mib_per_s / 2 * MIB / 1e9;
    char how[256];
    snprintf(how, sizeof how,
             "%u MiB, %u s: Memory Copy %.0f MiB at %.0f MiB/s is read + written; / 2 = %.0f MiB/s copied and "
             "checked",
             mib, seconds, traffic_mib, mib_per_s, mib_per_s / 2);
    add_peer_run("stressapptest", threads, {gbps, gbps}, how);
}

// ---- output ----

void print_figures()
{
    fprintf(report,
            "\nGB/s = bytes read + written per second; cmp GB/s = bytes compared per second; partner = the C library\n"
            "doing the same passes; ratio = partner time / test time, median of a run's pairs; each column the\n"
            "median of the runs, spread = the lowest and highest run's ratio; order = median ratio of the\n"
            "test-first pairs / that of the partner-first pairs - 1, over all runs\n\n");
    fprintf(report, "  %-10s %2s %-5s %8s %8s %8s %7s  %-11s  %7s  %s\n", "test", "th", "foot", "GB/s", "cmp GB/s",
            "partner", "ratio", "spread", "order", "pairs");
    for (const Figure& f : figures) {
        const Spread gbps = spread_of(f.runs, [](const RunFigure& r) { return r.gbps; });
        const Spread compared = spread_of(f.runs, [](const RunFigure& r) { return r.compared_gbps; });
        const Spread baseline = spread_of(f.runs, [](const RunFigure& r) { return r.baseline_gbps; });
        const Spread ratio = spread_of(f.runs, [](const RunFigure& r) { return r.ratio; });
        std::vector<double> test_first, partner_first;
        for (const RunFigure& r : f.runs) {
            test_first.insert(test_first.end(), r.test_first.begin(), r.test_first.end());
            partner_first.insert(partner_first.end(), r.partner_first.begin(), r.partner_first.end());
        }
        const double order =
            test_first.empty() || partner_first.empty() ? 0 : median(test_first) / median(partner_first) - 1;
        fprintf(report, "  %-10s %2u %-5s %8.2f %8.2f %8.2f %7.3f  %5.3f-%5.3f  %+7.3f  %zu+%zu\n", f.name.c_str(),
                f.threads, f.footprint.c_str(), gbps.median, compared.median, baseline.median, ratio.median, ratio.lo,
                ratio.hi, order, test_first.size(), partner_first.size());
        char line[512];
        snprintf(line, sizeof line,
                 "{\"figure\":\"%s\",\"threads\":%u,\"footprint\":\"%s\",\"gbps\":%.3f,\"baseline_gbps\":%.3f,"
                 "\"ratio\":%.3f,\"ratio_lo\":%.3f,\"ratio_hi\":%.3f,\"gbps_lo\":%.3f,\"gbps_hi\":%.3f,"
                 "\"order_effect\":%.3f,\"runs\":%zu}",
                 f.name.c_str(), f.threads, f.footprint.c_str(), gbps.median, baseline.median, ratio.median, ratio.lo,
                 ratio.hi, gbps.lo, gbps.hi, order, f.runs.size());
        json.emplace_back(line);
    }

    fprintf(report, "\n  %-13s %2s %12s %-15s %12s  %s\n", "sequence", "th", "cmp GB/s", " spread", "tested GB/s",
            "how counted (last run)");
    for (const PeerFigure& f : peer_figures) {
        const Spread compared = spread_of(f.runs, [](const Rate& r) { return r.compared_gbps; });
        const Spread tested = spread_of(f.runs, [](const Rate& r) { return r.under_test_gbps; });
        fprintf(report, "  %-13s %2u %12.3f  %6.3f-%-6.3f %12.4f  %s\n", f.name.c_str(), f.threads, compared.median,
                compared.lo, compared.hi, tested.median, f.how.c_str());
        char line[384];
        snprintf(line, sizeof line,
                 "{\"figure\":\"%s\",\"threads\":%u,\"compared_gbps\":%.4f,\"under_test_gbps\":%.5f,"
                 "\"compared_lo\":%.4f,\"compared_hi\":%.4f,\"under_test_lo\":%.5f,\"under_test_hi\":%.5f,"
                 "\"runs\":%zu}",
                 f.name.c_str(), f.threads, compared.median, tested.median, compared.lo, compared.hi, tested.lo,
                 tested.hi, f.runs.size());
        json.emplace_back(line);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    bool print_json = false;
    bool peers = false;
    const auto cpus = static_cast<unsigned>(allowed_cpus().size());
    int runs = 3;
    // Fewer pairs on a small machine, where 8 workers share few cores; always
    // an even number, half of each order.
    int pairs = cpus >= 8 ? 6 : 4;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0)
            print_json = true;
        else if (strcmp(argv[i], "--peers") == 0)
            peers = true;
        else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "--pairs") == 0 && i + 1 < argc)
            pairs = std::max(2, atoi(argv[++i]) / 2 * 2);
        else if (strcmp(argv[i], "--test") == 0 && i + 1 < argc && find_test(argv[i + 1]) != nullptr)
            measured_tests.push_back(find_test(argv[++i]));
        else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0)
            measured_threads.push_back(static_cast<unsigned>(atoi(argv[++i])));
        else {
            fprintf(stderr,
                    "usage: %s [--json] [--peers] [--runs N] [--pairs N] [--test arithmetic|specific|random|table] "
                    "[--threads N]\n",
                    argv[0]);
            return 2;
        }
    }
    if (measured_tests.empty())
        for (const TestKind& t : TESTS)
            measured_tests.push_back(&t);
    if (measured_threads.empty())
        measured_threads.assign(std::begin(THREAD_COUNTS), std::end(THREAD_COUNTS));
    // The passes print a line each; the figures go to the real standard output.
    report = fdopen(dup(1), "w");
    if (report == nullptr || freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    setvbuf(report, nullptr, _IOLBF, 0);

    fprintf(report, "ramsweep engine benchmark: %u CPUs, %d runs, %d pairs per figure and run (half each order)%s\n",
            cpus, runs, pairs, cpus >= 8 ? "" : " (fewer on a machine with under 8 CPUs)");
    std::string loads;
    uint8_t* const large = map_locked(LARGE_BYTES);
    for (int run = 1; run <= runs; ++run) {
        const double before = load_average();
        for (unsigned threads : measured_threads)
            engine_tests(threads, pairs, large);
        for (unsigned threads : measured_threads)
            engine_sequence(threads, 2);
        if (peers) {
            memtester_peer(footprint_mib(1));
            stressapptest_peer(1, footprint_mib(1), cpus >= 8 ? 10 : 5);
            stressapptest_peer(8, footprint_mib(8), cpus >= 8 ? 10 : 5);
        }
        const double after = load_average();
        fprintf(report, "  run %d: load average %.2f before, %.2f after\n", run, before, after);
        char line[160];
        snprintf(line, sizeof line, "{\"figure\":\"load\",\"run\":%d,\"before\":%.2f,\"after\":%.2f}", run, before,
                 after);
        json.emplace_back(line);
    }
    munmap(large, LARGE_BYTES);
    print_figures();
    if (print_json) {
        fprintf(report, "\n");
        for (const std::string& line : json)
            fprintf(report, "%s\n", line.c_str());
    }
    fclose(report);
    return 0;
}
