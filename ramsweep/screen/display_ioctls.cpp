#include "ramsweep/screen/display_ioctls.h"

#include <linux/kd.h>
#include <sys/ioctl.h>

namespace {

// The request numbers are the kernel's ABI; the screen was written against these.
static_assert(KDSETMODE == 0x4B3A && KD_GRAPHICS == 1);
static_assert(FBIOGET_VSCREENINFO == 0x4600 && FBIOPUT_VSCREENINFO == 0x4601);
static_assert(FBIOGET_FSCREENINFO == 0x4602 && FBIOBLANK == 0x4611);
static_assert(FB_BLANK_UNBLANK == 0);

int kernel_set_console_mode(int fd, int mode) { return ioctl(fd, KDSETMODE, mode); }
int kernel_get_fixed_info(int fd, fb_fix_screeninfo* fi) { return ioctl(fd, FBIOGET_FSCREENINFO, fi); }
int kernel_get_variable_info(int fd, fb_var_screeninfo* vi) { return ioctl(fd, FBIOGET_VSCREENINFO, vi); }
int kernel_put_variable_info(int fd, fb_var_screeninfo* vi) { return ioctl(fd, FBIOPUT_VSCREENINFO, vi); }
int kernel_blank(int fd, int mode) { return ioctl(fd, FBIOBLANK, mode); }

}  // namespace

constinit const DisplayIoctls KERNEL_DISPLAY_IOCTLS = {
    kernel_set_console_mode, kernel_get_fixed_info, kernel_get_variable_info, kernel_put_variable_info, kernel_blank,
};
