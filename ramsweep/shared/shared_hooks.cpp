#include "ramsweep/shared/shared_hooks.h"

#include "ramsweep/shared/run_state.h"
#include "ramsweep/shared/run_status.h"
#include "ramsweep/shared/wall_clock.h"

namespace {

constexpr SharedHooks with_own(SharedHooks hooks)
{
    if (hooks.wall_clock == nullptr)
        hooks.wall_clock = system_wall_clock;
    if (hooks.monotonic_clock == nullptr)
        hooks.monotonic_clock = system_monotonic_clock;
    return hooks;
}

constinit SharedHooks hooks = with_own({});

}  // namespace

void set_shared_hooks(const SharedHooks& new_hooks) { hooks = with_own(new_hooks); }

const SharedHooks& shared_hooks() { return hooks; }

void shared_reset()
{
    hooks = with_own({});
    run_state() = {};
    test_status() = {};
}
