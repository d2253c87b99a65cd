// The wall clock the elapsed run time is measured with. Tests install their
// own clock to control the time shown.
#pragma once

#include <sys/time.h>

// The current time, as gettimeofday gives it.
timeval wall_clock_now();
// Installs `now` as the clock; null restores gettimeofday.
void set_wall_clock(timeval (*now)());
