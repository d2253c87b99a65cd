/*
 * Turns the kernel's power supply files into single values and two status lines.
 * power_supply_discover() has to run first: it sorts the supplies by their type text and stores
 * one directory path per kind. The value functions append an attribute name to that path and read
 * the file anew. pwr_status() and pwr_long_status() format those values into separate static
 * buffers, so a call to one leaves the other's text intact.
 */
#include "ramsweep/device/power_supply.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <dirent.h>

#include "platform/device_path.h"
#include "ramsweep/device/sysfs_file.h"

namespace {

constexpr const char* POWER_SUPPLY_DIR = "/sys/class/power_supply/";
constexpr size_t SUPPLY_PATH_BYTES = 1024;
// The longest attribute, "/voltage_now", has 12 characters: 1023 of path, these 12 and the
// terminator make 1036, within the 1040 bytes.
constexpr size_t ATTRIBUTE_PATH_BYTES = SUPPLY_PATH_BYTES + 16;
constexpr size_t TYPE_BYTES = 32;
constexpr size_t STATUS_BYTES = 128;
constexpr size_t SHORT_LINE_BYTES = 200;
constexpr size_t LONG_LINE_BYTES = 256;

using SupplyPath = std::array<char, SUPPLY_PATH_BYTES>;

struct PowerSupplyPaths {
    SupplyPath battery_path{};
    SupplyPath mains_path{};
    SupplyPath usb_path{};
};

PowerSupplyPaths paths;
std::array<char, SHORT_LINE_BYTES> short_line{};
std::array<char, LONG_LINE_BYTES> long_line{};

// The kernel's type texts: "Battery"; "USB", "USB_DCP", "USB_CDP" and so on;
// "Mains". Matched by prefix, ignoring case.
struct SupplyKind {
    const char* prefix;
    size_t length;
    SupplyPath PowerSupplyPaths::*path;
};

constexpr std::array<SupplyKind, 3> SUPPLY_KINDS = {{
    {"battery", 7, &PowerSupplyPaths::battery_path},
    {"usb", 3, &PowerSupplyPaths::usb_path},
    {"Mains", 5, &PowerSupplyPaths::mains_path},
}};

// Checks at compile time that each length equals its prefix's: a length of 4 for "usb" would also
// compare the terminator and miss "USB_DCP".
consteval bool lengths_match()
{
    for (const SupplyKind& kind : SUPPLY_KINDS) {
        size_t n = 0;
        while (kind.prefix[n] != '\0')
            n++;
        if (n != kind.length)
            return false;
    }
    return true;
}
static_assert(lengths_match());

// For a kind that was not found the stored path is empty, so just "/online" or the like is tried,
// and 0 comes back when that does not open.
int read_attribute(const SupplyPath& supply, const char* attribute)
{
    std::array<char, ATTRIBUTE_PATH_BYTES> path;
    snprintf(path.data(), path.size(), "%s%s", supply.data(), attribute);
    return read_sys_int(path.data(), 0);
}

// The battery's status text, or a negative count when it cannot be read.
int read_battery_status(std::array<char, STATUS_BYTES>& status)
{
    std::array<char, ATTRIBUTE_PATH_BYTES> path;
    snprintf(path.data(), path.size(), "%s/status", paths.battery_path.data());
    return read_sys_str(path.data(), status.data(), status.size());
}

}  // namespace

void power_supply_discover()
{
    DIR* dir = opendir(device_path(POWER_SUPPLY_DIR).c_str());
    if (dir == nullptr)
        return;
    while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        std::array<char, SUPPLY_PATH_BYTES> type_path;
        snprintf(type_path.data(), type_path.size(), "%s%s/type", POWER_SUPPLY_DIR, entry->d_name);
        std::array<char, TYPE_BYTES> type;
        read_sys_str(type_path.data(), type.data(), type.size());
        strip_ctrl(type.data());
        for (const SupplyKind& kind : SUPPLY_KINDS) {
            if (strncasecmp(type.data(), kind.prefix, kind.length) != 0)
                continue;
            // A second supply of the same kind overwrites the first, so the last one listed stays.
            // The path gets no closing slash because the attribute names bring their own.
            SupplyPath& path = paths.*kind.path;
            snprintf(path.data(), path.size(), "%s%s", POWER_SUPPLY_DIR, entry->d_name);
            printf("Found device %s=%s\n", path.data(), type.data());
        }
    }
    closedir(dir);
}

int mains_online() { return read_attribute(paths.mains_path, "/online"); }
int usb_online() { return read_attribute(paths.usb_path, "/online"); }
int battery_present() { return read_attribute(paths.battery_path, "/present"); }
int battery_capacity() { return read_attribute(paths.battery_path, "/capacity"); }
int battery_temp() { return read_attribute(paths.battery_path, "/temp"); }
int battery_voltage() { return read_attribute(paths.battery_path, "/voltage_now"); }

// The comparison covers just the first four characters, "Disc", so "Full" and "Not charging" give
// 1. A status file that does not open yields an empty text and a count of 0, not a negative one,
// and so gives 1 too.
int battery_charging()
{
    std::array<char, STATUS_BYTES> status;
    if (read_battery_status(status) < 0)
        return 0;
    return strncmp(status.data(), "Discharging", 4) == 0 ? 0 : 1;
}

int battery_status_unknown()
{
    std::array<char, STATUS_BYTES> status;
    if (read_battery_status(status) < 0)
        return 0;
    return strncmp(status.data(), "Unknown", 7) == 0 ? 1 : 0;
}

const char* charger_kind()
{
    if (mains_online() != 0)
        return "ac";
    if (usb_online() != 0)
        return "usb";
    return "no";
}

const char* pwr_status()
{
    // A charger is named only while battery_charging() gives 1; one that is online while the
    // battery discharges shows as "no".
    const char* charger = battery_charging() == 1 ? charger_kind() : "no";
    int capacity = battery_capacity();
    int temp = battery_temp();
    int voltage = battery_voltage();
    // A temp of 253 prints as 25.3C and a voltage of 4123000 as 4.123v.
    snprintf(short_line.data(), short_line.size(), "CHGR=%s, B=%d%%,%.1fC,%.3fv", charger, capacity,
             static_cast<double>(static_cast<float>(temp) / 10.0f),
             static_cast<double>(static_cast<float>(voltage) / 1000000.0f));
    return short_line.data();
}

const char* pwr_long_status()
{
    int ac = mains_online();
    int usb = usb_online();
    int present = battery_present();
    int charging = battery_charging();
    int unknown = battery_status_unknown();
    int capacity = battery_capacity();
    int voltage = battery_voltage();
    snprintf(long_line.data(), long_line.size(),
             "AC=%d USB=%d BATT=%d CHARGING=%d UNKNOWN=%d CHARGEPCT=%d CHARGEVOLT=%d", ac, usb, present, charging,
             unknown, capacity, voltage);
    return long_line.data();
}
