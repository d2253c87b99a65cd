// What the process itself holds: its capabilities and its locked memory.
#pragma once

// Removes `capability` (CAP_*) from this thread's effective and permitted
// sets; only for a child process.
bool drop_capability(int capability);
// VmLck of this process in kB, -1 when unknown.
long locked_kb();
// AddressSanitizer replaces mlock by a no-op, so locking shows in VmLck only
// in a build without it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool MLOCK_OBSERVABLE = false;
#else
inline constexpr bool MLOCK_OBSERVABLE = true;
#endif
