// Test seam: what the controller reaches of the keys, the screen and the
// engine, so that tests can script and record them (the restart is the
// device layer's, device_hooks.h). Installed, read and reset as every
// subsystem's hooks are (ramsweep/shared/shared_hooks.h).
#pragma once

#include <cstdint>

#include "ramsweep/engine/memmain.h"
#include "ramsweep/shared/menu.h"

// A null member is the program's own function of that name.
struct ControllerHooks {
    int (*keys_wait)(int timeout_ms) = nullptr;
    int (*screen_init)() = nullptr;
    void (*screen_close)() = nullptr;
    void (*status_redraw)(int selected, const MenuEntry* menu) = nullptr;
    void (*set_msg_lines)(const char* line1, const char* line2, const char* line3, const char* line4) = nullptr;
    void (*status_printf)(const char* format, ...) __attribute__((format(printf, 1, 2))) = nullptr;
    int (*memmain)(uint32_t size, void* slot, int loops, TestSelect select) = nullptr;
};

// Test seam: installs `hooks`.
void set_controller_hooks(const ControllerHooks& hooks);
// The hooks in use, the program's own where none is installed.
const ControllerHooks& controller_hooks();
// Test seam: back to the state at program start (the program's own hooks, no
// timer pending, the event loop's state as a program begins with it), for
// tests that run the controller many times in one process.
void controller_reset();
