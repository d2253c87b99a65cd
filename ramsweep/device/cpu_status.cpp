#include "ramsweep/device/cpu_status.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ramsweep/device/sysfs_file.h"
#include "ramsweep/shared/run_state.h"

namespace {

constexpr size_t PRESENT_BYTES = 128;
constexpr size_t VALUE_BYTES = 32;
constexpr size_t LINE_BYTES = 256;
constexpr size_t GOVERNOR_CHARS = 5;

std::array<char, PRESENT_BYTES> present{};
std::array<char, LINE_BYTES> cpu_line{};

void read_value(const char* path, std::array<char, VALUE_BYTES>& value)
{
    read_sys_str(path, value.data(), value.size());
    strip_ctrl(value.data());
}

// scaling_cur_freq is in kHz.
float cluster_ghz(const char* path)
{
    std::array<char, VALUE_BYTES> value;
    read_value(path, value);
    return static_cast<float>(atof(value.data()) / 1000000);
}

// The last CPU of a "0-N" list, as sscanf's "0-%d" reads it, held in
// 0..INT_MAX - 1: CPU numbers start at 0, so no text gives a count below 1,
// and a number past the range of int saturates instead of overflowing. 0
// when the list is not such a range.
int last_present_cpu(const char* list)
{
    if (strncmp(list, "0-", 2) != 0)
        return 0;
    char* end = nullptr;
    long last = strtol(list + 2, &end, 10);
    if (end == list + 2)
        return 0;
    return static_cast<int>(std::clamp<long>(last, 0, INT_MAX - 1));
}

}  // namespace

int cpu_count()
{
    read_sys_str("/sys/devices/system/cpu/present", present.data(), present.size());
    strip_ctrl(present.data());
    return last_present_cpu(present.data()) + 1;
}

const char* cpu_status_line(int refresh)
{
    if (refresh == 0)
        return cpu_line.data();
    std::array<char, VALUE_BYTES> online;
    read_value("/sys/devices/system/cpu/online", online);
    float ghz = cluster_ghz("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq");
    std::array<char, VALUE_BYTES> governor;
    read_value("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", governor);
    governor[GOVERNOR_CHARS] = '\0';
    if (run_state().num_cores <= CLUSTER_CORES) {
        snprintf(cpu_line.data(), cpu_line.size(), "ON:%s, %.1fGhz, %s", online.data(), static_cast<double>(ghz),
                 governor.data());
    } else {
        float big_ghz = cluster_ghz("/sys/devices/system/cpu/cpu4/cpufreq/scaling_cur_freq");
        snprintf(cpu_line.data(), cpu_line.size(), "ON:%s, %.1fGhz:%.1fGhz, %s", online.data(),
                 static_cast<double>(ghz), static_cast<double>(big_ghz), governor.data());
    }
    return cpu_line.data();
}

void cpu_status_reset() { cpu_line.fill('\0'); }
