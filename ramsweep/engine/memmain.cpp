#include "ramsweep/engine/memmain.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "ramsweep/engine/engine_hooks.h"
#include "ramsweep/engine/pagemap.h"
#include "ramsweep/engine/pattern_tests.h"
#include "ramsweep/engine/table_value_test.h"
#include "ramsweep/shared/location_line.h"
#include "ramsweep/shared/run_log.h"
#include "ramsweep/shared/run_state.h"

namespace {

// One test of the sequence; `run` is true when the test found a failure.
struct SequenceTest {
    TestSelect selection;  // the selection that runs this test alone
    const char* name;      // as its report lines name it
    bool (*run)(void* start, uint32_t length);
};

// TEST_ALL runs every row, in this order, whatever the earlier ones found.
constexpr std::array<SequenceTest, 4> TEST_SEQUENCE = {{
    {TEST_ARITHMETIC, ARITHMETIC_NAME,
     [](void* start, uint32_t length) { return ddr_arithmatic_sequence_test(start, length) != nullptr; }},
    {TEST_SPECIFIC, SPECIFIC_NAME,
     [](void* start, uint32_t length) {
         return ddr_specific_value_test(start, length, SPECIFIC_TEST_VALUE) != nullptr;
     }},
    {TEST_RANDOM, RANDOM_NAME,
     [](void* start, uint32_t length) { return ddr_random_value_test(start, length, RANDOM_TEST_SEED) != nullptr; }},
    {TEST_TABLE, TABLE_TEST_NAME,
     [](void* start, uint32_t length) { return ddr_table_value_test(start, length) != 0; }},
}};

// The selections number the rows from 1, so that every row can be run alone.
constexpr bool selections_number_rows()
{
    for (size_t i = 0; i < TEST_SEQUENCE.size(); ++i) {
        if (TEST_SEQUENCE[i].selection != static_cast<int>(i) + 1)
            return false;
    }
    return true;
}
static_assert(selections_number_rows());

std::array<WorkerShare, MAX_WORKERS> shares;
unsigned slot_message_count = 0;
bool settings_dumped = false;
pthread_cond_t worker_done = PTHREAD_COND_INITIALIZER;
unsigned workers_finished = 0;  // guarded by print_lock
EngineStartup startup;

void trace_line(int line) { print_location(line, "memmain", RAMSWEEP_SOURCE); }

void write_slot_message(void* slot, uint8_t* area, int loops)
{
    const PhysText slot_phys = phys_text(virt_to_phys(slot));
    const PhysText area_phys = phys_text(virt_to_phys(area));
    const int number = static_cast<int>(slot_message_count);
    print_stdout_and_log(LineOrder::STDOUT_FIRST, [&](FILE* out) {
        // The log's line has a blank before its first comma.
        fprintf(out,
                out == stdout
                    ? "Slot 0x%02d Allocated=0x%s (virt 0x%p),Roundup to=0x%s (virt 0x%p), Running %d loops\n"
                    : "Slot 0x%02d Allocated=0x%s (virt 0x%p) ,Roundup to=0x%s (virt 0x%p), Running %d loops\n",
                number, slot_phys.c_str(), slot, area_phys.c_str(), static_cast<void*>(area), loops);
    });
    ++slot_message_count;
}

// The bus tests over the area; false when either fails. An area without a
// whole word cannot be tested and counts as failed.
bool bus_tests_pass(uint8_t* area, uint32_t area_size)
{
    if (area_size < 4)
        return false;
    if (ramSweepDataBus(area) != 0)
        return false;
    return ramSweepAddressBus(area, area_size) == nullptr;
}

// Thread entry of a worker; `arg` is its WorkerShare.
void* memmain_worker(void* arg)
{
    WorkerShare* const share = static_cast<WorkerShare*>(arg);
    share->failures = ddr_test_sequence(share->start, share->length, share->select);
    pthread_mutex_lock(&print_lock);
    ++workers_finished;
    pthread_cond_signal(&worker_done);
    pthread_mutex_unlock(&print_lock);
    return nullptr;
}

// Runs the workers of one repetition over the area; the sum of their failures.
int32_t run_workers(uint8_t* area, uint32_t area_size, TestSelect select)
{
    const unsigned workers = std::clamp(run_state().num_cores, 1u, MAX_WORKERS);
    const uint32_t chunk = area_size / workers;
    for (unsigned k = 0; k < workers; ++k)
        shares[k] = WorkerShare{area + uintptr_t{k} * chunk, chunk, select, 0};

    pthread_mutex_lock(&print_lock);
    workers_finished = 0;
    pthread_mutex_unlock(&print_lock);

    std::array<pthread_t, MAX_WORKERS> threads{};
    std::array<bool, MAX_WORKERS> started{};
    unsigned started_count = 0;
    for (unsigned k = 0; k < workers; ++k) {
        const int err = engine_hooks().start_thread(&threads[k], memmain_worker, &shares[k]);
        if (err != 0) {
            // The share goes untested: count it as a failed sequence so that
            // the pass cannot pass.
            fprintf(stderr, "pthread_create: %s\n", strerror(err));
            shares[k].failures = 1;
            continue;
        }
        started[k] = true;
        ++started_count;
    }

    if (started_count > 0) {
        pthread_mutex_lock(&print_lock);
        while (workers_finished < 1)
            pthread_cond_wait(&worker_done, &print_lock);
        pthread_mutex_unlock(&print_lock);
    }
    if (startup.thermal_reading != nullptr)
        startup.thermal_reading();

    int32_t failures = 0;
    for (unsigned k = 0; k < workers; ++k) {
        if (started[k])
            pthread_join(threads[k], nullptr);
        failures += shares[k].failures;
    }
    return failures;
}

}  // namespace

void engine_start(const EngineStartup& new_startup) { startup = new_startup; }

int start_worker_thread(pthread_t* thread, void* (*entry)(void*), void* arg)
{
    return pthread_create(thread, nullptr, entry, arg);
}

std::span<const WorkerShare, MAX_WORKERS> worker_shares() { return shares; }

unsigned slot_messages_written() { return slot_message_count; }

void memmain_reset()
{
    startup = {};
    slot_message_count = 0;
    settings_dumped = false;
}

int ddr_test_sequence(void* start, uint32_t length, TestSelect select)
{
    int failed = 0;
    for (const SequenceTest& test : TEST_SEQUENCE) {
        if (select == TEST_ALL || select == test.selection)
            failed += test.run(start, length) ? 1 : 0;
    }
    return failed;
}

int memmain(uint32_t size, void* slot, int loops, TestSelect select)
{
    FILE* const log = log_stream();
    if (slot == nullptr) {
        printf("Error: malloc failed\n");
        trace_line(__LINE__);
        return -2;
    }
    if (!settings_dumped) {
        settings_dumped = true;
        if (startup.settings_report != nullptr && log != nullptr)
            startup.settings_report(log);
    }

    // The area starts on a 64 KiB boundary; the slot always holds
    // size - 64 KiB bytes past the next one.
    uint8_t* area = static_cast<uint8_t*>(slot);
    uint32_t area_size = size;
    const uintptr_t misalignment = reinterpret_cast<uintptr_t>(slot) % AREA_ALIGNMENT;
    if (misalignment != 0) {
        area += AREA_ALIGNMENT - misalignment;
        area_size = size > AREA_ALIGNMENT ? size - static_cast<uint32_t>(AREA_ALIGNMENT) : 0;
    }

    if (slot_message_count < run_state().cycle_slots)
        write_slot_message(slot, area, loops);

    int result = 0;
    int32_t failure_total = 0;
    for (int repetition = 0; repetition < loops; ++repetition) {
        if (!bus_tests_pass(area, area_size)) {
            trace_line(__LINE__);
            log_flush();
            result = -1;
        }
        failure_total += run_workers(area, area_size, select);
        if (failure_total != 0) {
            trace_line(__LINE__);
            log_flush();
            sync();
            result = -1;
        }
    }
    printf("Pass mem test\n");
    return result;
}
