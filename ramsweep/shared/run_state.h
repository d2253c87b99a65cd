// Controller values that the engine, the screen and the readouts read. The
// controller thread writes them, and only while no worker thread runs.
#pragma once

#include <sys/time.h>

struct RunState {
    int running = 0;           // 1 while the test runs
    timeval start_time{};      // when the test started (monotonic clock); zero before
    unsigned num_cores = 1;    // cores the test uses, 1 to 8
    unsigned cycle_slots = 0;  // slots in the pool at the start of the cycle
};

RunState& run_state();
