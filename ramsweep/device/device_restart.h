// Restarts the device (reboot with LINUX_REBOOT_CMD_RESTART). Returns only
// when the kernel refused, or a test installed its own restart
// (device_hooks.h).
#pragma once

using RestartFunction = void (*)();

void restart_device();

// The kernel's restart, which restart_device() calls unless a test installed
// its own.
void kernel_restart();
