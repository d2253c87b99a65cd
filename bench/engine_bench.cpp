// Memory traffic of the engine's tests against the C library's memset and
// memcpy, on the same memory and thread counts: a whole cycle of slot passes
// over eight locked slots (far more than the last-level cache), once per
// test, with 4 and with 8 workers.
//
// Traffic is bytes written plus bytes read by the program, per second of the
// whole cycle.
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ramsweep/engine/memmain.h"
#include "ramsweep/engine/table_test.h"
#include "ramsweep/run_state.h"

namespace {

constexpr unsigned SLOTS = 8;
constexpr int REPEATS = 5;
constexpr uint32_t MIB = 1u << 20;

FILE* report = stdout;

double now_seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Median time of REPEATS runs of `cycle`.
template <class Cycle>
double median_seconds(Cycle&& cycle)
{
    std::array<double, REPEATS> times{};
    for (double& t : times) {
        const double start = now_seconds();
        cycle();
        t = now_seconds() - start;
    }
    std::sort(times.begin(), times.end());
    return times[REPEATS / 2];
}

struct Share {
    uint8_t* start;
    uint32_t length;
};

// The shares memmain gives its workers in a slot.
std::vector<Share> shares_of(uint8_t* slot, uint32_t size, unsigned workers)
{
    const uintptr_t misalignment = reinterpret_cast<uintptr_t>(slot) % AREA_ALIGNMENT;
    uint8_t* area = slot;
    uint32_t area_size = size;
    if (misalignment != 0) {
        area += AREA_ALIGNMENT - misalignment;
        area_size -= AREA_ALIGNMENT;
    }
    std::vector<Share> shares;
    const uint32_t chunk = area_size / workers;
    for (unsigned k = 0; k < workers; ++k)
        shares.push_back({area + size_t{k} * chunk, chunk});
    return shares;
}

// Runs `work` on every share of a slot, one thread per share, like a pass.
void on_shares(const std::vector<Share>& shares, void (*work)(const Share&))
{
    struct Job {
        const Share* share;
        void (*work)(const Share&);
    };
    std::vector<Job> jobs;
    for (const Share& s : shares)
        jobs.push_back({&s, work});
    std::vector<pthread_t> threads(shares.size());
    for (size_t k = 0; k < shares.size(); ++k)
        pthread_create(&threads[k], nullptr,
                       [](void* p) -> void* {
                           Job* job = static_cast<Job*>(p);
                           job->work(*job->share);
                           return nullptr;
                       },
                       &jobs[k]);
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
}

void memset_share(const Share& s) { memset(s.start, 0x5A, s.length); }
void memcpy_share(const Share& s) { memcpy(s.start + s.length / 2, s.start, s.length / 2); }

// Bytes each test moves over one share of `length` bytes.
double fill_test_traffic(uint32_t length)
{
    const double words = length / 4;
    return 4.0 * 4 * words;  // write; read and write; read
}
double table_test_traffic()
{
    const double per_table = 2.0 * 4096                    // place, CRC
                             + 12.0 * 2 * TABLE_COPY_LENGTH  // copies
                             + 12.0 * 2 * 4096;              // compares
    return 2 * per_table;
}

struct Row {
    const char* name;
    double seconds;
    double bytes;
    double rate() const { return bytes / seconds; }
};

void run(unsigned workers)
{
    const uint32_t slot_mb = workers >= 7 ? (workers + 1) * 4 : 28;
    const uint32_t slot_bytes = slot_mb * MIB;
    std::vector<uint8_t*> slots;
    for (unsigned i = 0; i < SLOTS; ++i) {
        auto* slot = static_cast<uint8_t*>(calloc(1, slot_bytes));
        if (slot == nullptr) {
            fprintf(stderr, "out of memory\n");
            exit(1);
        }
        if (mlock(slot, slot_bytes) != 0)
            perror("mlock");
        slots.push_back(slot);
    }
    run_state().num_cores = workers;
    run_state().cycle_slots = 0;

    auto cycle = [&](int select) {
        return median_seconds([&] {
            for (uint8_t* slot : slots)
                if (memmain(slot_bytes, slot, 1, select) != 0)
                    fprintf(stderr, "pass failed\n");
        });
    };
    auto library_cycle = [&](void (*work)(const Share&)) {
        return median_seconds([&] {
            for (uint8_t* slot : slots)
                on_shares(shares_of(slot, slot_bytes, workers), work);
        });
    };

    const uint32_t share = shares_of(slots[0], slot_bytes, workers)[0].length;
    const double shares = double{SLOTS} * workers;
    const double area = shares * share;

    cycle(TEST_ALL);  // warm up: pages in, caches and frequency settled
    const Row memset_row = {"memset", library_cycle(memset_share), area};
    const Row memcpy_row = {"memcpy", library_cycle(memcpy_share), 2 * shares * (share / 2)};
    const Row tests[] = {
        {"arithmetic", cycle(TEST_ARITHMETIC), shares * fill_test_traffic(share)},
        {"specific", cycle(TEST_SPECIFIC), shares * fill_test_traffic(share)},
        {"random", cycle(TEST_RANDOM), shares * fill_test_traffic(share)},
        {"table", cycle(TEST_TABLE), shares * table_test_traffic()},
    };
    const double whole = cycle(TEST_ALL);
    constexpr double GOALS[] = {0.85, 0.85, 0.0, 0.9};

    fprintf(report, "\n%u workers, %u slots of %u MiB (%.1f MiB under test), median of %d cycles\n", workers, SLOTS, slot_mb,
           area / MIB, REPEATS);
    fprintf(report, "  %-11s %10s %12s %10s\n", "", "ms/cycle", "GB/s", "/memcpy");
    for (const Row& r : {memset_row, memcpy_row})
        fprintf(report, "  %-11s %10.1f %12.2f %10.2f\n", r.name, r.seconds * 1e3, r.rate() / 1e9, r.rate() / memcpy_row.rate());
    double sum = 0;
    for (size_t i = 0; i < std::size(tests); ++i) {
        const Row& r = tests[i];
        sum += r.seconds;
        const double ratio = r.rate() / memcpy_row.rate();
        fprintf(report, "  %-11s %10.1f %12.2f %10.2f", r.name, r.seconds * 1e3, r.rate() / 1e9, ratio);
        if (i == 2) {
            const double vs_arithmetic = r.rate() / tests[0].rate();
            fprintf(report, "   %.2f of arithmetic (goal 0.80)%s", vs_arithmetic, vs_arithmetic < 0.8 ? "  BELOW GOAL" : "");
        } else {
            fprintf(report, "   (goal %.2f)%s", GOALS[i], ratio < GOALS[i] ? "  BELOW GOAL" : "");
        }
        fprintf(report, "\n");
    }
    fprintf(report, "  whole cycle (all four tests) %.1f ms; the four timed alone %.1f ms\n", whole * 1e3, sum * 1e3);

    for (uint8_t* slot : slots) {
        munlock(slot, slot_bytes);
        free(slot);
    }
}

}  // namespace

int main()
{
    // The passes print a line each; the figures go to the real standard output.
    report = fdopen(dup(1), "w");
    if (report == nullptr || freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    fprintf(report, "ramsweep engine benchmark: traffic = bytes written + bytes read per second\n");
    for (unsigned workers : {4u, 8u})
        run(workers);
    fclose(report);
    return 0;
}
