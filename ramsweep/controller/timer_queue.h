// One-shot callbacks of the controller thread, kept in a list sorted by due
// time. The event loop asks how long it may wait for a key and runs what is
// due; the 500 ms tick re-arms itself so that the loop wakes twice a second.
// Due times are on the monotonic clock: setting the date moves no timer.
#pragma once

#include <cstdint>

using TimerCallback = void (*)(void* arg);

struct TimerNode {
    TimerNode* next;
    int32_t due_sec;   // monotonic clock
    int32_t due_usec;  // 0 to 999999
    TimerCallback callback;
    void* arg;
};

inline constexpr int TIMER_NONE_PENDING = 2147483647;
inline constexpr int TICK_MS = 500;

// Arms `callback(arg)` to run `ms` milliseconds from now; -1 when no node
// could be allocated (nothing is armed then).
int timer_add(TimerCallback callback, void* arg, int ms);
// Milliseconds until the first timer is due, truncated toward zero; 0 or less
// when it is due, TIMER_NONE_PENDING with nothing armed.
int timer_ms_to_next();
// Runs, earliest first, every timer due at the moment of the call.
void timer_run_due();
// The program's tick: re-arms itself TICK_MS from now.
void tick_timer(void* arg);

// Test seam: frees every pending timer without running it, as part of
// controller_reset().
void timer_reset();
