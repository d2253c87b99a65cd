// Test seam: what the tests replace in the device layer, the restart, which
// would reboot the machine. The layer's fixed paths are redirected through
// set_device_root() (platform/device_path.h). Installed, read and reset as
// every subsystem's hooks are (ramsweep/shared/shared_hooks.h).
#pragma once

#include "ramsweep/device/device_restart.h"

struct DeviceHooks {
    RestartFunction restart = nullptr;  // null: reboot with the restart command
};

// Test seam: installs `hooks`.
void set_device_hooks(const DeviceHooks& hooks);
// The hooks in use, the program's own where none is installed.
const DeviceHooks& device_hooks();
// Test seam: back to the state at program start (the real restart, no CPU
// line built yet, every zone 0), for tests that read the device many times in
// one process.
void device_reset();
