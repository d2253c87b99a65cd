/*
 * Writes the board description to a stream as text: settings_report() prints the banner and hands
 * over to phone_settings_dump(), which prints the serial number and then a set of kernel files.
 * The dump passes its values through one shared buffer, each printed before the next is read, so
 * two dumps must not run at the same time. ram_info() reads into its caller's buffer instead.
 */
#include "ramsweep/device/board_info.h"

#include <array>

#include "platform/properties.h"
#include "ramsweep/device/cpu_status.h"
#include "ramsweep/device/sysfs_file.h"
#include "ramsweep/shared/banner.h"
#include "ramsweep/shared/run_state.h"

namespace {

constexpr size_t VALUE_BYTES = 1024;
constexpr const char* RAM_INFO = "/sys/ram/info";
constexpr const char* CPUINFO = "/proc/cpuinfo";
constexpr const char* CPU_PRESENT = "/sys/devices/system/cpu/present";

constexpr std::array<const char*, 7> CPU0_FREQ_FILES = {
    "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq",
    "/sys/devices/system/cpu/cpu0/cpufreq/scaling_min_freq",
    "/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq",
    "/sys/devices/system/cpu/cpu0/cpufreq/scaling_available_frequencies",
    "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq",
    "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_min_freq",
    "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq",
};

constexpr std::array<const char*, 7> CPU4_FREQ_FILES = {
    "/sys/devices/system/cpu/cpu4/cpufreq/scaling_cur_freq",
    "/sys/devices/system/cpu/cpu4/cpufreq/scaling_min_freq",
    "/sys/devices/system/cpu/cpu4/cpufreq/scaling_max_freq",
    "/sys/devices/system/cpu/cpu4/cpufreq/scaling_available_frequencies",
    "/sys/devices/system/cpu/cpu4/cpufreq/cpuinfo_cur_freq",
    "/sys/devices/system/cpu/cpu4/cpufreq/cpuinfo_min_freq",
    "/sys/devices/system/cpu/cpu4/cpufreq/cpuinfo_max_freq",
};

std::array<char, VALUE_BYTES> value;

void dump_file(FILE* stream, const char* path, bool strip)
{
    // A file that does not open leaves an empty string, so its line still appears as "path=" with
    // nothing after the sign.
    read_sys_str(path, value.data(), value.size());
    if (strip)
        strip_ctrl(value.data());
    fprintf(stream, "%s=%s\n", path, value.data());
}

}  // namespace

void ram_info(char* buf, size_t size)
{
    read_sys_str(RAM_INFO, buf, size);
    // With size 0 nothing was written to buf, not even a terminator, so there is no string to cut.
    if (size > 0)
        strip_ctrl(buf);
}

void settings_report(FILE* stream)
{
    if (stream == nullptr)
        return;
    fprintf(stream, "%s\n", RAMSWEEP_BANNER);
    phone_settings_dump(stream);
}

void phone_settings_dump(FILE* stream)
{
    if (stream == nullptr)
        return;
    fprintf(stream, "Phone Settings\n");
    property_get("ro.boot.serialno", value.data(), "");
    strip_ctrl(value.data());
    fprintf(stream, "%30s=%s\n", "ro.boot.serialno", value.data());
    for (const char* path : CPU0_FREQ_FILES)
        dump_file(stream, path, true);
    // With 4 cores or fewer there is no second cluster to report; 8 cores add the cpu4 files.
    if (run_state().num_cores > CLUSTER_CORES) {
        for (const char* path : CPU4_FREQ_FILES)
            dump_file(stream, path, true);
    }
    // Line breaks kept: the first 1023 bytes of cpuinfo are several lines.
    dump_file(stream, CPUINFO, false);
    dump_file(stream, CPU_PRESENT, true);
    dump_file(stream, RAM_INFO, true);
}
