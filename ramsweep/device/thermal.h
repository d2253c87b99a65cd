// Thermal zones, CPU state and the board description written into the test
// log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr const char* RAMSWEEP_BANNER = "RAMSWEEP Ver 4.1.0 5/20/2015";

// More cores than this means a second cluster, led by cpu4.
inline constexpr unsigned CLUSTER_CORES = 4;

inline constexpr int THERMAL_ZONES = 16;
inline constexpr int HWMON_ZONE = 255;      // hwmon0's temp1_input
inline constexpr int32_t NO_READING = 999;  // a zone without a reading

// Whole degrees Celsius per thermal zone 0..15, NO_READING for a zone that
// gave none. All 0 until the first readout.
using ZoneTemps = std::array<int32_t, THERMAL_ZONES>;
const ZoneTemps& zone_temps();

// One zone's temperature in degrees Celsius, or NO_READING.
int zone_temp(int zone);

// Reads zones 0..15 into zone_temps() and the temperature extremes of
// test_status(), then rebuilds the CPU line and returns it.
const char* thermal_readout();

// CPUs present, from /sys/devices/system/cpu/present ("0-7" gives 8; a
// list that is not a range from 0 gives 1). At least 1 whatever the file
// holds.
int cpu_count();

// "ON:%s, %.1fGhz, %s", or with more than 4 cores the frequencies of both
// clusters "%.1fGhz:%.1fGhz". Rebuilt when `refresh` is non-zero, else the
// line as last built ("" before the first build).
const char* cpu_status_line(int refresh);

// The text of /sys/ram/info, cut at its first control byte.
void ram_info(char* buf, size_t size);

// The banner line, then phone_settings_dump(). Writes nothing to a null
// stream.
void settings_report(FILE* stream);
// "Phone Settings", the serial number and the cpufreq, cpuinfo, present and
// RAM files, one "path=value" line each.
void phone_settings_dump(FILE* stream);
