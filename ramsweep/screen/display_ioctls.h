// The console and framebuffer driver requests the screen makes. They are the
// one part of the display a machine without the phone's drivers cannot
// answer, so they sit behind this table: the screen calls the one in use,
// the kernel's unless a test installed its own (screen_hooks.h).
#pragma once

#include <linux/fb.h>

struct DisplayIoctls {
    int (*set_console_mode)(int fd, int mode);                // KDSETMODE on the console
    int (*get_fixed_info)(int fd, fb_fix_screeninfo* fi);     // FBIOGET_FSCREENINFO
    int (*get_variable_info)(int fd, fb_var_screeninfo* vi);  // FBIOGET_VSCREENINFO
    int (*put_variable_info)(int fd, fb_var_screeninfo* vi);  // FBIOPUT_VSCREENINFO
    int (*blank)(int fd, int mode);                           // FBIOBLANK
};

// The kernel's requests.
extern const DisplayIoctls KERNEL_DISPLAY_IOCTLS;
