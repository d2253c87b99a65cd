// What a fatal or terminating signal does to a run begun before the platform
// finished booting: the signal is noted in the test log and the device
// restarts.
#pragma once

#include <csignal>

#include "ramsweep/device/device_restart.h"

// Signals that end a run, in the order they are installed.
inline constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGTERM};

// Starts the thread that does the reporting and installs interrupt_handler
// for INTERRUPT_SIGNALS. `restart` is called once the log has the message;
// if it returns, the process exits with the signal number.
// Test seam: `restart` is restart_device in the program (ControllerHooks),
// a recorder in the tests.
void install_interrupt_handler(RestartFunction restart);

// The signal handler; does not return.
void interrupt_handler(int sig);
