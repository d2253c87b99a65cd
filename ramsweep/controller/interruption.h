// What a fatal or terminating signal does to a run begun before the platform
// finished booting: the signal is noted in the test log and the device
// restarts.
#pragma once

#include <csignal>

// Signals that end a run, in the order they are installed.
inline constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGTERM};

// Starts the thread that does the reporting and installs interrupt_handler
// for INTERRUPT_SIGNALS. The device is restarted (restart_device) once the
// log has the message; if that returns, the process exits with the signal
// number.
void install_interrupt_handler();

// The signal handler; does not return.
void interrupt_handler(int sig);
