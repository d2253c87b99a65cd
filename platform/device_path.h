// Every fixed path of the device that the programs open (sysfs, procfs, /dev,
// /cache, /data, /system) is passed through device_path(). On the phone the
// path comes back unchanged; tests point the whole set at a fixture tree with
// set_device_root(). Nothing in the shipped programs calls set_device_root(),
// and nothing reads the root from the environment.
#pragma once

#include <array>
#include <cstddef>

class DevicePath {
public:
    explicit DevicePath(const char* fixed);

    // The path to open; "" when the rooted path does not fit, so that the
    // open fails instead of reaching a shortened path.
    const char* c_str() const { return buf_.data(); }

private:
    std::array<char, 512> buf_{};
};

inline DevicePath device_path(const char* fixed) { return DevicePath(fixed); }

// Test seam: the root prefixed to every device path; null or "" restores the
// real paths. Call it before any thread that opens device paths is started.
void set_device_root(const char* root);
