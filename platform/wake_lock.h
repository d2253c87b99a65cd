// Kernel wake locks: a partial lock keeps the processor running while the
// display may sleep.
#pragma once

inline constexpr int PARTIAL_WAKE_LOCK = 1;
inline constexpr const char* WAKE_LOCK_PATH = "/sys/power/wake_lock";
inline constexpr const char* OLD_WAKE_LOCK_PATH = "/sys/android_power/acquire_partial_wake_lock";

// Takes the lock named `id` by writing the name to the kernel's lock file,
// the current one or, on older kernels, the old one. Returns the number of
// bytes written, or a negative value when no lock file opens (each one that
// does not is reported on standard error) or the write fails.
int acquire_wake_lock(int lock, const char* id);
