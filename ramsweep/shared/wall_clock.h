// The program's two clocks. The wall clock (time of day) is for what a
// person reads as a date: the time stamps of the log. Every wait and every
// duration (the timers, the elapsed time shown) runs on the monotonic clock,
// which setting the date does not move: a phone's first network time sync
// can set the wall clock back by years, and a wait measured on it would last
// as long. Tests install their own clocks to control time (shared_hooks.h).
#pragma once

#include <sys/time.h>

// The current time of day, as gettimeofday gives it.
timeval wall_clock_now();

// The current time on CLOCK_MONOTONIC, in seconds and microseconds.
timeval monotonic_now();

// The system's own clocks, which the two above read unless a test installed
// its own.
timeval system_wall_clock();
timeval system_monotonic_clock();
