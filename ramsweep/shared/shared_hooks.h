// Test seam: what the tests replace in the shared layer, the two clocks, so
// that they control time. Each subsystem of ramsweep has one such struct,
// installed by its set_*_hooks() and put back, with the rest of its state,
// by its *_reset(); a null member is the program's own. The program installs
// none but the engine's, whose thermal reading and settings dump come from
// the controller (engine_hooks.h).
#pragma once

#include <sys/time.h>

struct SharedHooks {
    timeval (*wall_clock)() = nullptr;       // null: gettimeofday
    timeval (*monotonic_clock)() = nullptr;  // null: CLOCK_MONOTONIC
};

// Test seam: installs `hooks`.
void set_shared_hooks(const SharedHooks& hooks);
// Test seam: back to the state at program start (the program's own clocks).
void shared_reset();
