// A fixture tree standing for the phone's root: every device path the code
// under test opens resolves inside it while the object lives.
#pragma once

#include <string>

#include "files.h"
#include "platform/device_path.h"
#include "temp_dir.h"

class DeviceRoot {
public:
    DeviceRoot() { set_device_root(dir_.path().c_str()); }
    ~DeviceRoot() { set_device_root(nullptr); }
    DeviceRoot(const DeviceRoot&) = delete;
    DeviceRoot& operator=(const DeviceRoot&) = delete;

    const std::string& path() const { return dir_.path(); }
    // The fixture file standing for the device's `device_path`.
    std::string at(const std::string& device_path) const { return dir_.path() + device_path; }
    void put(const std::string& device_path, const std::string& content) const
    {
        write_file(at(device_path), content);
    }
    std::string get(const std::string& device_path) const { return read_file(at(device_path)); }

private:
    TempDir dir_;
};
