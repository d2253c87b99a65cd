// Battery and charger state from the kernel's power supply class.
#pragma once

// Finds the battery, mains and usb supplies under /sys/class/power_supply/
// and prints "Found device <path>=<type>" for each. Called once at start;
// until then, and for a kind not found, every value reads 0.
void power_supply_discover();

// "AC=%d USB=%d BATT=%d CHARGING=%d UNKNOWN=%d CHARGEPCT=%d CHARGEVOLT=%d";
// valid until the next call.
const char* pwr_long_status();
// "CHGR=%s, B=%d%%,%.1fC,%.3fv"; valid until the next call.
const char* pwr_status();

// Single values, read afresh on every call; 0 when unreadable.
int mains_online();
int usb_online();
int battery_present();
int battery_capacity();  // percent
int battery_temp();      // tenths of a degree Celsius
int battery_voltage();   // microvolts
// 1 unless the battery's status reads Discharging (a missing status counts
// as charging); 0 when the status cannot be read.
int battery_charging();
// 1 when the battery's status reads Unknown.
int battery_status_unknown();
// "ac", "usb" or "no": the charger that is online, mains first.
const char* charger_kind();
