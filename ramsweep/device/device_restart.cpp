#include "ramsweep/device/device_restart.h"

#include <sys/reboot.h>
#include <unistd.h>

#include "ramsweep/device/device_hooks.h"

void restart_device()
{
    if (device_hooks().restart != nullptr) {
        device_hooks().restart();
        return;
    }
    // RB_AUTOBOOT is the C library's name of LINUX_REBOOT_CMD_RESTART.
    reboot(RB_AUTOBOOT);
}
