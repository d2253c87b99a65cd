#include "ramsweep/device/controls.h"

#include <array>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "descriptors/unique_fd.h"
#include "platform/device_path.h"
#include "platform/properties.h"
#include "ramsweep/device/sysfs_file.h"

namespace {

constexpr const char* BACKLIGHT = "/sys/class/leds/lcd-backlight/brightness";
constexpr const char* MSM_THERMAL_ENABLED = "/sys/module/msm_thermal/parameters/enabled";
constexpr const char* CORE_CONTROL_ENABLED = "/sys/module/msm_thermal/core_control/enabled";
constexpr const char* THERMAL_DAEMON = "thermal-engine";
// Stopped only by a run that began before boot completed; such a run ends
// with a restart, which brings it back.
constexpr const char* BOOT_THERMAL_DAEMON = "thermal-com";
constexpr float FULL_BRIGHTNESS = 255.0f;
constexpr size_t BRIGHTNESS_BYTES = 20;
constexpr size_t PATH_BYTES = 64;

}  // namespace

void set_backlight(float fraction)
{
    UniqueFd fd(open(device_path(BACKLIGHT).c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid())
        return;
    int level = static_cast<int>(fraction * FULL_BRIGHTNESS);
    std::array<char, BRIGHTNESS_BYTES> text{};
    int len = snprintf(text.data(), text.size(), "%d\n", level);
    ssize_t written = write(fd.get(), text.data(), static_cast<size_t>(len));
    (void)written;
}

void thermal_pause(int boot_completed, unsigned cores)
{
    property_set("ctl.stop", THERMAL_DAEMON);
    if (boot_completed == 0)
        property_set("ctl.stop", BOOT_THERMAL_DAEMON);
    write_sys_int(MSM_THERMAL_ENABLED, 0);
    // Core control unplugs CPUs when the board runs hot; with it off, the
    // online writes below hold for the whole run.
    write_sys_int(CORE_CONTROL_ENABLED, 0);
    for (unsigned cpu = 1; cpu < cores; cpu++) {
        std::array<char, PATH_BYTES> path{};
        snprintf(path.data(), path.size(), "/sys/devices/system/cpu/cpu%u/online", cpu);
        write_sys_int(path.data(), 1);
    }
}

void thermal_resume()
{
    write_sys_int(CORE_CONTROL_ENABLED, 1);
    property_set("ctl.start", THERMAL_DAEMON);
}
