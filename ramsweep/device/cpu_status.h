// CPU state: how many CPUs are present, and the CPU line of the status
// screen and the cycle record.
#pragma once

// More cores than this means a second cluster, led by cpu4.
inline constexpr unsigned CLUSTER_CORES = 4;

// CPUs present, from /sys/devices/system/cpu/present ("0-7" gives 8; a
// list that is not a range from 0 gives 1). At least 1 whatever the file
// holds.
int cpu_count();

// "ON:%s, %.1fGhz, %s", or with more than 4 cores the frequencies of both
// clusters "%.1fGhz:%.1fGhz". Rebuilt when `refresh` is non-zero, else the
// line as last built ("" before the first build).
const char* cpu_status_line(int refresh);

// Test seam: back to the state at program start (no line built yet), as
// part of device_reset().
void cpu_status_reset();
