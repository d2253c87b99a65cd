// One line in the test log per logged test cycle: the time, the cycle, the
// power and CPU state, the memory under test, the error count and the zone
// temperatures of the latest readout.
#pragma once

// Appends the record of test_status().cycle, then flushes and syncs; writes
// nothing without a valid local time or an open log.
void log_cycle_record();
