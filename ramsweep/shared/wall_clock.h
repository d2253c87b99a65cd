// The program's one clock: the wall-clock time of day that the timers, the
// run's start and the elapsed time shown are all taken from. Tests install
// their own clock to control time.
#pragma once

#include <sys/time.h>

// The current time, as gettimeofday gives it.
timeval wall_clock_now();
// Test seam: installs `now` as the clock; null restores gettimeofday.
void set_wall_clock(timeval (*now)());
