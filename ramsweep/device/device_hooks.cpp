#include "ramsweep/device/device_hooks.h"

#include "ramsweep/device/cpu_status.h"
#include "ramsweep/device/thermal.h"

namespace {

constexpr DeviceHooks with_own(DeviceHooks hooks)
{
    if (hooks.restart == nullptr)
        hooks.restart = kernel_restart;
    return hooks;
}

constinit DeviceHooks hooks = with_own({});

}  // namespace

void set_device_hooks(const DeviceHooks& new_hooks) { hooks = with_own(new_hooks); }

const DeviceHooks& device_hooks() { return hooks; }

void device_reset()
{
    hooks = with_own({});
    cpu_status_reset();
    thermal_reset();
}
