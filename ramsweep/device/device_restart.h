// Restarts the device (reboot with LINUX_REBOOT_CMD_RESTART). Returns only
// when the kernel refused.
#pragma once

using RestartFunction = void (*)();

void restart_device();
