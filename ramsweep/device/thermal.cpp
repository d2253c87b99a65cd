/*
 * Reads each zone's temperature from its sysfs file and brings it to whole degrees. A readout
 * walks the zones in order, stores every result in one file-wide table, and folds the valid ones
 * into the extremes of the shared test status. The table has no lock, and a reference from
 * zone_temps() shows later readouts too.
 */
#include "ramsweep/device/thermal.h"

#include <cstddef>
#include <cstdio>

#include "ramsweep/device/cpu_status.h"
#include "ramsweep/device/sysfs_file.h"
#include "ramsweep/shared/run_status.h"

namespace {

constexpr size_t PATH_BYTES = 64;
constexpr const char* HWMON_TEMP = "/sys/class/hwmon/hwmon0/device/temp1_input";

// Kernels report zones either in degrees or in millidegrees; no zone of a
// phone reads more than 200 degrees, so anything beyond is millidegrees.
constexpr int32_t DEGREES_LIMIT = 200;

ZoneTemps temps{};

constexpr int to_degrees(int value)
{
    // NO_READING (999) lies beyond the limit, so without its own test a failed read would become
    // 999 / 1000 = 0 degrees.
    if (value == NO_READING || (value >= -DEGREES_LIMIT && value <= DEGREES_LIMIT))
        return value;
    return value / 1000;
}
static_assert(to_degrees(45000) == 45 && to_degrees(-5000) == -5 && to_degrees(1500) == 1);
static_assert(to_degrees(201) == 0 && to_degrees(200) == 200 && to_degrees(999) == 999);

// Keeps the extreme reading and its zone.
void raise_to(int t, int zone, int32_t& highest, int32_t& highest_zone)
{
    // Strict, so on a tie the zone that reached the value first stays.
    if (t > highest) {
        highest = t;
        highest_zone = zone;
    }
}

void lower_to(int t, int zone, int32_t& lowest, int32_t& lowest_zone)
{
    if (t < lowest) {
        lowest = t;
        lowest_zone = zone;
    }
}

}  // namespace

const ZoneTemps& zone_temps() { return temps; }

void thermal_reset() { temps.fill(0); }

int zone_temp(int zone)
{
    std::array<char, PATH_BYTES> path{};
    if (zone == HWMON_ZONE)
        snprintf(path.data(), path.size(), "%s", HWMON_TEMP);
    else if (zone >= 0 && zone < THERMAL_ZONES)
        snprintf(path.data(), path.size(), "/sys/devices/virtual/thermal/thermal_zone%d/temp", zone);
    else
        return NO_READING;
    return to_degrees(read_sys_int(path.data(), NO_READING));
}

const char* thermal_readout()
{
    TestStatus& status = test_status();
    // Only this readout's extremes restart; the _all pair carries over. With no valid zone, 99 and
    // -99 remain.
    status.temp_min = 99;
    status.temp_max = -99;
    for (int zone = 0; zone < THERMAL_ZONES; zone++) {
        int t = zone_temp(zone);
        temps[zone] = t;
        // Stored above but kept out of the extremes, where 999 would win every maximum.
        if (t == NO_READING)
            continue;
        raise_to(t, zone, status.temp_max_all, status.temp_max_all_zone);
        lower_to(t, zone, status.temp_min_all, status.temp_min_all_zone);
        raise_to(t, zone, status.temp_max, status.temp_max_zone);
        lower_to(t, zone, status.temp_min, status.temp_min_zone);
    }
    return cpu_status_line(1);
}
