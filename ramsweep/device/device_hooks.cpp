/*
 * Keeps one process-wide set of hooks, read by restart_device(), and resets it together with the
 * CPU line and thermal state.
 */
#include "ramsweep/device/device_hooks.h"

#include "ramsweep/device/cpu_status.h"
#include "ramsweep/device/thermal.h"

namespace {

DeviceHooks hooks;

}  // namespace

void set_device_hooks(const DeviceHooks& new_hooks) { hooks = new_hooks; }

const DeviceHooks& device_hooks() { return hooks; }

void device_reset()
{
    hooks = {};
    cpu_status_reset();
    thermal_reset();
}
