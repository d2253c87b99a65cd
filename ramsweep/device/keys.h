// The phone's hardware keys and the kernel's device events: one wait over
// every source, returning at most one event per call.
#pragma once

// Codes returned by keys_wait.
inline constexpr int EVENT_NONE = -1;  // timeout, wait error, repeat or any other event
inline constexpr int EVENT_UEVENT = 2;
inline constexpr int EVENT_POWER_KEY_DOWN = 3;
inline constexpr int EVENT_POWER_KEY_UP = 4;
inline constexpr int EVENT_VOLUMEUP_KEY_DOWN = 7;
inline constexpr int EVENT_VOLUMEUP_KEY_UP = 8;
inline constexpr int EVENT_VOLUMEDOWN_KEY_DOWN = 9;
inline constexpr int EVENT_VOLUMEDOWN_KEY_UP = 10;

// Finds the key devices (by name: qpnp_pon, pmic8xxx_pwrkey, gpio-keys,
// keypad_8960) among event0 to event9 and opens the kernel
// device-event socket. Always returns 0; sources that fail are left out.
int keys_open();

// Waits up to `timeout_ms` for any source and returns one EVENT_ code.
// A source that has ended (a key device removed, a descriptor no longer
// open) is closed and watched no more; the others go on.
int keys_wait(int timeout_ms);

// Closes every source, the last opened first.
void keys_close();
