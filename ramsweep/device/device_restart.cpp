#include "ramsweep/device/device_restart.h"

#include <sys/reboot.h>
#include <unistd.h>

#include "ramsweep/device/device_hooks.h"

void restart_device() { device_hooks().restart(); }

// RB_AUTOBOOT is the C library's name of LINUX_REBOOT_CMD_RESTART.
void kernel_restart() { reboot(RB_AUTOBOOT); }
