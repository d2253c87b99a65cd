#include "ramsweep/shared/wall_clock.h"

#include <time.h>

#include "ramsweep/shared/shared_hooks.h"

timeval system_wall_clock()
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
timeval system_monotonic_clock()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return timeval{now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000)};
}

timeval wall_clock_now() { return shared_hooks().wall_clock(); }

timeval monotonic_now() { return shared_hooks().monotonic_clock(); }
