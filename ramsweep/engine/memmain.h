// One pass of the memory test over one slot: align the slot, run the bus
// tests on the calling thread, then the test sequence on one worker thread
// per core (run_state().num_cores, at most 8), each on its own share.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <span>

#include "ramsweep/engine/print_lock.h"

// The tests a worker runs: TEST_ALL the whole sequence (the table in
// memmain.cpp), any other value the one test it names; a value that names
// none runs nothing.
enum TestSelect : int {
    TEST_ALL = 0,
    TEST_ARITHMETIC = 1,
    TEST_SPECIFIC = 2,
    TEST_RANDOM = 3,
    TEST_TABLE = 4,
};

inline constexpr unsigned MAX_WORKERS = 8;
inline constexpr uintptr_t AREA_ALIGNMENT = 0x10000;
inline constexpr uint32_t SPECIFIC_TEST_VALUE = 0x55555555;
inline constexpr uint32_t RANDOM_TEST_SEED = 0x7DA4C39E;

struct WorkerShare {
    uint8_t* start = nullptr;
    uint32_t length = 0;
    TestSelect select = TEST_ALL;
    int32_t failures = 0;  // tests of the sequence that failed
};

// What the slot pass needs from outside the engine, as plain function
// pointers so that the engine links nothing of the device layer. The
// controller gives them once at start-up, before the first pass, with its
// thermal readout and the settings dump of the device layer. A null member
// is skipped.
struct EngineStartup {
    // The thermal reading of the pass (zone temperatures into ZoneTemps,
    // their extremes into TestStatus, a fresh CPU state text), taken on the
    // controller's thread once the first worker has finished.
    void (*thermal_reading)() = nullptr;
    // Writes the program banner and the settings dump to the run log stream
    // (never null when called). Called once per process, at the first pass
    // that has memory.
    void (*settings_report)(FILE* log) = nullptr;
};
void engine_start(const EngineStartup& startup);

// 0 when every test passed, -1 when a bus test or a worker failed (or a
// worker could not be started, or the slot is too small to hold a test
// area), -2 when `slot` is null. The test log stream must not be closed
// while a pass runs.
int memmain(uint32_t size, void* slot, int loops, TestSelect select);
// Runs the tests `select` names over the area; the number that failed.
int ddr_test_sequence(void* start, uint32_t length, TestSelect select);

// The program's own worker start: pthread_create with default attributes.
int start_worker_thread(pthread_t* thread, void* (*entry)(void*), void* arg);

// Test seam: the shares of the latest repetition, and the slot messages
// written so far.
std::span<const WorkerShare, MAX_WORKERS> worker_shares();
unsigned slot_messages_written();
// Test seam: back to the state at program start (nothing given at start-up,
// no settings dump and no slot message written yet), as part of
// engine_reset().
void memmain_reset();
