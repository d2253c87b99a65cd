#include "ramsweep/device/device_restart.h"

#include <sys/reboot.h>
#include <unistd.h>

// RB_AUTOBOOT is the C library's name of LINUX_REBOOT_CMD_RESTART.
void restart_device() { reboot(RB_AUTOBOOT); }
