#include "ramsweep/shared/wall_clock.h"

namespace {

timeval system_now()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

timeval (*clock_now)() = system_now;

}  // namespace

timeval wall_clock_now() { return clock_now(); }

void set_wall_clock(timeval (*now)()) { clock_now = now != nullptr ? now : system_now; }
