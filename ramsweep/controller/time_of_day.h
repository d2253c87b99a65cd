// The controller's clock: the wall-clock time of day, which the timers and
// the run's start time are taken from.
#pragma once

#include <sys/time.h>

using ClockFunction = timeval (*)();

// gettimeofday
timeval time_of_day();
