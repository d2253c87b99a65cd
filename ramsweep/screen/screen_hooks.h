// Test seam: what the tests replace in the screen, the console and
// framebuffer driver requests, which a machine without the phone's drivers
// cannot answer. Installed and reset as every subsystem's hooks are
// (shared_hooks.h).
#pragma once

#include "ramsweep/screen/display_ioctls.h"

struct ScreenHooks {
    const DisplayIoctls* display_ioctls = nullptr;  // null: the kernel's; must outlive its use
};

// Test seam: installs `hooks`.
void set_screen_hooks(const ScreenHooks& hooks);
// Test seam: back to the state at program start (the kernel's requests, no
// message or status lines, first colour next), for tests that run many
// screens in one process.
void screen_reset();
