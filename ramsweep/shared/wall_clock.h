// The program's two clocks. The wall clock (time of day) is for what a
// person reads as a date: the time stamps of the log. Every wait and every
// duration (the timers, the elapsed time shown) runs on the monotonic clock,
// which setting the date does not move: a phone's first network time sync
// can set the wall clock back by years, and a wait measured on it would last
// as long. Tests install their own clocks to control time.
#pragma once

#include <sys/time.h>

// The current time of day, as gettimeofday gives it.
timeval wall_clock_now();
// Test seam: installs `now` as the wall clock; null restores gettimeofday.
void set_wall_clock(timeval (*now)());

// The current time on CLOCK_MONOTONIC, in seconds and microseconds.
timeval monotonic_now();
// Test seam: installs `now` as the monotonic clock; null restores
// CLOCK_MONOTONIC.
void set_monotonic_clock(timeval (*now)());
