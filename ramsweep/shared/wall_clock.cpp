#include "ramsweep/shared/wall_clock.h"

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

timeval (*clock_now)() = system_now;
timeval (*monotonic_clock_now)() = system_monotonic_now;

}  // namespace

timeval wall_clock_now() { return clock_now(); }

void set_wall_clock(timeval (*now)()) { clock_now = now != nullptr ? now : system_now; }

timeval monotonic_now() { return monotonic_clock_now(); }

void set_monotonic_clock(timeval (*now)())
{
    monotonic_clock_now = now != nullptr ? now : system_monotonic_now;
}
