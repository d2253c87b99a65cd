// Test seam: what the tests replace in the screen, the console and
// framebuffer driver requests, which a machine without the phone's drivers
// cannot answer. Installed, read and reset as every subsystem's hooks are
// (ramsweep/shared/shared_hooks.h).
#pragma once

#include "ramsweep/screen/display_ioctls.h"

struct ScreenHooks {
    const DisplayIoctls* display_ioctls = nullptr;  // null: the kernel's; must outlive its use
};

// Test seam: installs `hooks`.
void set_screen_hooks(const ScreenHooks& hooks);
// The hooks in use, the program's own where none is installed.
const ScreenHooks& screen_hooks();
// Test seam: back to the state at program start (the kernel's requests, no
// message or status lines, first colour next), for tests that run many
// screens in one process.
void screen_reset();
