// Test seam: what the tests replace in the shared layer, the two clocks, so
// that they control time. Each subsystem of ramsweep has one such struct in
// its *_hooks.h, kept by its *_hooks.cpp with the same three functions:
// set_*_hooks() installs one (a null member is the program's own), *_hooks()
// gives the hooks in use with every member set, and *_reset() puts them
// back, with the rest of the subsystem's state, as at program start. The
// program installs none.
#pragma once

#include <sys/time.h>

struct SharedHooks {
    timeval (*wall_clock)() = nullptr;       // null: gettimeofday
    timeval (*monotonic_clock)() = nullptr;  // null: CLOCK_MONOTONIC
};

// Test seam: installs `hooks`.
void set_shared_hooks(const SharedHooks& hooks);
// The hooks in use, the program's own where none is installed.
const SharedHooks& shared_hooks();
// Test seam: back to the state at program start (the program's own clocks,
// the run state and run status as a program begins with them).
void shared_reset();
