// Arbitrary bytes as the thermal zones, the hwmon sensor, the CPU present
// and online lists, the cpufreq files and /sys/ram/info. Properties:
// - every zone reading equals the plain reference (atoi of the first 31
//   bytes, held in the range of int; beyond +-200 it is millidegrees) and
//   lies in -2147483..2147483;
// - the readout's extremes and their zones are those of the readings
//   (strict comparisons, lowest zone first), and the whole-run extremes,
//   kept from one input to the next, never lie inside the latest ones;
// - the CPU count equals the reference and is at least 1, so the cores
//   that start-up takes from it lie in 1..8;
// - the CPU line and the RAM text stay terminated inside their buffers, the
//   CPU line equals the line built from a plain reading of the files, and
//   the RAM text holds no control byte.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "ramsweep/device/board_info.h"
#include "ramsweep/device/cpu_status.h"
#include "ramsweep/device/thermal.h"
#include "ramsweep/shared/run_state.h"
#include "ramsweep/shared/run_status.h"
#include "sysfs_fixture.h"

namespace {

using fuzz_fixture::cut_at_control;
using fuzz_fixture::read_text;

constexpr size_t FILE_BYTES_MAX = 40;
constexpr const char* CPU = "/sys/devices/system/cpu";
constexpr const char* HWMON = "/sys/class/hwmon/hwmon0/device/temp1_input";

std::string zone_file(int zone) { return "/sys/devices/virtual/thermal/thermal_zone" + std::to_string(zone) + "/temp"; }

// One fuzzed file: present or not, and its bytes.
struct File {
    bool present;
    std::string content;
};

File take(FuzzedDataProvider& input, const std::string& device)
{
    File f{input.ConsumeBool(), input.ConsumeRandomLengthString(FILE_BYTES_MAX)};
    fuzz_fixture::put_or_erase(device, f.present, f.content);
    return f;
}

int reference_temp(const File& f)
{
    if (!f.present)
        return NO_READING;
    int value = fuzz_fixture::sys_int(f.content);
    if (value == NO_READING || (value >= -200 && value <= 200))
        return value;
    return value / 1000;
}

bool temp_in_range(int t) { return t == NO_READING || (t >= INT_MIN / 1000 && t <= INT_MAX / 1000); }

int reference_cpu_count(const File& present)
{
    std::string list = present.present ? cut_at_control(read_text(present.content, 128)) : "";
    if (list.compare(0, 2, "0-") != 0 || list.size() < 2)
        return 1;
    bool found = false;
    long long last = fuzz_fixture::leading_number(list.substr(2), 0, INT_MAX - 1, &found);
    return found ? static_cast<int>(last) + 1 : 1;
}

std::string value_text(const File& f) { return f.present ? cut_at_control(read_text(f.content, 32)) : ""; }

double ghz(const File& f) { return static_cast<float>(atof(value_text(f).c_str()) / 1000000); }

// `before`: the record as the readout found it; a zone index moves only
// with a new extreme.
void check_extremes(const std::array<int, THERMAL_ZONES>& temps, const TestStatus& before)
{
    const TestStatus& s = test_status();
    int low = 99, high = -99, low_zone = before.temp_min_zone, high_zone = before.temp_max_zone;
    for (int zone = 0; zone < THERMAL_ZONES; zone++) {
        int t = temps[zone];
        if (t == NO_READING)
            continue;
        if (t > high) {
            high = t;
            high_zone = zone;
        }
        if (t < low) {
            low = t;
            low_zone = zone;
        }
    }
    if (s.temp_min != low || s.temp_max != high || s.temp_min_zone != low_zone || s.temp_max_zone != high_zone)
        __builtin_trap();
    if (s.temp_min_all > s.temp_min || s.temp_max_all < s.temp_max)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    run_state().num_cores = input.ConsumeIntegralInRange<unsigned>(1, 8);

    std::array<File, THERMAL_ZONES> zones;
    for (int zone = 0; zone < THERMAL_ZONES; zone++)
        zones[zone] = take(input, zone_file(zone));
    File hwmon = take(input, HWMON);
    File present = take(input, std::string(CPU) + "/present");
    File online = take(input, std::string(CPU) + "/online");
    File freq0 = take(input, std::string(CPU) + "/cpu0/cpufreq/scaling_cur_freq");
    File freq4 = take(input, std::string(CPU) + "/cpu4/cpufreq/scaling_cur_freq");
    File governor = take(input, std::string(CPU) + "/cpu0/cpufreq/scaling_governor");
    File ram = take(input, "/sys/ram/info");

    std::array<int, THERMAL_ZONES> expected_temps;
    for (int zone = 0; zone < THERMAL_ZONES; zone++) {
        expected_temps[zone] = reference_temp(zones[zone]);
        int t = zone_temp(zone);
        if (t != expected_temps[zone] || !temp_in_range(t))
            __builtin_trap();
    }
    int hwmon_t = zone_temp(HWMON_ZONE);
    if (hwmon_t != reference_temp(hwmon) || !temp_in_range(hwmon_t))
        __builtin_trap();
    if (zone_temp(THERMAL_ZONES) != NO_READING || zone_temp(-1) != NO_READING)
        __builtin_trap();

    const TestStatus before = test_status();
    const char* line = thermal_readout();
    if (!std::equal(expected_temps.begin(), expected_temps.end(), zone_temps().begin()))
        __builtin_trap();
    check_extremes(expected_temps, before);

    int count = cpu_count();
    if (count != reference_cpu_count(present) || count < 1)
        __builtin_trap();
    unsigned cores = count > 8 ? 8u : static_cast<unsigned>(count);
    if (cores < 1 || cores > 8)
        __builtin_trap();

    char expected[512];
    std::string gov = value_text(governor).substr(0, 5);
    if (run_state().num_cores <= CLUSTER_CORES)
        snprintf(expected, sizeof expected, "ON:%s, %.1fGhz, %s", value_text(online).c_str(), ghz(freq0), gov.c_str());
    else
        snprintf(expected, sizeof expected, "ON:%s, %.1fGhz:%.1fGhz, %s", value_text(online).c_str(), ghz(freq0),
                 ghz(freq4), gov.c_str());
    if (strnlen(line, 256) >= 256 || strcmp(line, expected) != 0 || strcmp(cpu_status_line(0), line) != 0)
        __builtin_trap();

    for (size_t room : {size_t{1}, size_t{8}, size_t{128}}) {
        std::array<char, 129> buf;
        buf.fill('\x7f');
        ram_info(buf.data(), room);
        std::string text = std::string(buf.data(), strnlen(buf.data(), room));
        if (text.size() >= room || text != cut_at_control(ram.present ? read_text(ram.content, room) : ""))
            __builtin_trap();
    }
    return 0;
}
