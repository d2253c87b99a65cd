// A temporary fixture tree that stands for the device's root for as long as
// the object lives: every device_path() of the process points into it.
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
    // The fixture file that stands for the device path `device`, e.g. "/dev/kmsg".
    std::string at(const std::string& device) const { return dir_.path() + device; }
    void write(const std::string& device, const std::string& content) const { write_file(at(device), content); }
    std::string read(const std::string& device) const { return read_file(at(device)); }

private:
    TempDir dir_;
};
