// Device settings changed around a test run: the thermal daemon and the
// msm_thermal driver, the CPUs' online state and the display backlight.
#pragma once

// Sets the LCD backlight to `fraction` (0 to 1) of full brightness; silent
// when the backlight file does not open.
void set_backlight(float fraction);

// Stops the thermal daemon ("thermal-com" too when the platform has not
// finished booting), turns msm_thermal and its core control off and brings
// cpu1 to cpu<cores - 1> online.
void thermal_pause(int boot_completed, unsigned cores);

// Turns msm_thermal's core control back on and restarts the thermal daemon.
void thermal_resume();
