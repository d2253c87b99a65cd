// The run's counters and temperature extremes: written by the controller, the
// slot pool and the thermal readout, shown on the status screen and written
// into the cycle records.
#pragma once

#include <cstdint>

struct TestStatus {
    int32_t errors = 0;       // slot passes that reported a failure
    int32_t memsize_mb = 0;   // megabytes held in the slot pool
    uint32_t cycle = 0;       // completed cycles; during a cycle, its index
    uint32_t max_cycles = 0;  // cycle limit, 0 = none
    int32_t temp_min = 99;    // extremes of the latest thermal reading
    int32_t temp_max = -99;
    int32_t temp_min_all = 99;  // extremes since the program started
    int32_t temp_max_all = -99;
    int32_t temp_min_zone = 0;
    int32_t temp_max_zone = 0;
    int32_t temp_min_all_zone = 0;
    int32_t temp_max_all_zone = 0;
};

// The one record of the process.
TestStatus& test_status();
