// ramsweep's controller: start-up, the key-driven event loop with its menu
// and test cycles, and shut-down.
#pragma once

#include <cstdint>

#include "ramsweep/device/device_restart.h"
#include "ramsweep/shared/menu.h"

// Test seam: what the controller reaches of the keys, the screen, the engine
// and the reboot, so that tests can script and record them. The program runs
// with real_hooks().
struct ControllerHooks {
    int (*keys_wait)(int timeout_ms);
    int (*screen_init)();
    void (*screen_close)();
    void (*status_redraw)(int selected, const MenuEntry* menu);
    void (*set_msg_lines)(const char* line1, const char* line2, const char* line3, const char* line4);
    void (*status_printf)(const char* format, ...) __attribute__((format(printf, 1, 2)));
    int (*memmain)(uint32_t size, void* slot, int loops, int select);
    RestartFunction restart;
};

const ControllerHooks& real_hooks();

// The program: 0 after a run has ended (a run begun before boot completion
// restarts the device first), -1 when the log or the screen cannot be opened.
int ramsweep_main(int argc, char** argv, const ControllerHooks& hooks);
