// Thermal zones: one readout of every zone and the run's temperature
// extremes.
#pragma once

#include <array>
#include <cstdint>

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

// Test seam: back to the state at program start (every zone 0), as part of
// device_reset().
void thermal_reset();
