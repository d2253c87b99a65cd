#include "ramsweep/shared/wall_clock.h"

#include "ramsweep/shared/shared_hooks.h"

#include <time.h>

namespace {

timeval system_now()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

// CLOCK_MONOTONIC rather than CLOCK_BOOTTIME: the two differ only by the
// time the phone spent suspended, and ramsweep holds a wake lock for the
// whole run, so the phone does not suspend under it. MONOTONIC is also the
// clock poll() measures its timeout on, so a due time and the key wait that
// waits for it count the same seconds.
timeval system_monotonic_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return timeval{now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000)};
}

SharedHooks hooks;

}  // namespace

timeval wall_clock_now() { return hooks.wall_clock != nullptr ? hooks.wall_clock() : system_now(); }

timeval monotonic_now() { return hooks.monotonic_clock != nullptr ? hooks.monotonic_clock() : system_monotonic_now(); }

void set_shared_hooks(const SharedHooks& new_hooks) { hooks = new_hooks; }

void shared_reset() { hooks = {}; }
