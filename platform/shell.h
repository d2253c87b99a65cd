// Runs one-line shell commands with the platform's shell. The C library's
// system() always starts /bin/sh, which a phone does not have; Android's
// shell is /system/bin/sh.
#pragma once

inline constexpr const char* SYSTEM_SHELL = "/system/bin/sh";
inline constexpr const char* FALLBACK_SHELL = "/bin/sh";

// Runs `command` with "sh -c" and waits for it. Returns the shell's wait
// status, as system() does, or -1 when no shell could be started.
int run_shell_command(const char* command);
