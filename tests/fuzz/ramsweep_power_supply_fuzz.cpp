// Arbitrary bytes as the type and attribute files of three power supplies.
// Properties: discovery picks the supplies a plain reference picks (type
// prefixes battery, usb and Mains without regard to case, the last match in
// directory order winning, earlier finds kept); the short and the long line
// stay terminated inside their buffers and equal the lines built from a
// plain reading of the files.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include <dirent.h>
#include <fuzzer/FuzzedDataProvider.h>

#include "files.h"
#include "ramsweep/device/power_supply.h"
#include "sysfs_fixture.h"

namespace {

using fuzz_fixture::cut_at_control;
using fuzz_fixture::read_text;

constexpr const char* DIR_PATH = "/sys/class/power_supply/";
constexpr std::array<const char*, 3> SUPPLIES = {"ac", "bat", "usb0"};
constexpr std::array<const char*, 7> FILES = {"type", "online", "present", "status", "capacity", "temp", "voltage_now"};
constexpr size_t FILE_BYTES_MAX = 48;

struct Reference {
    std::string battery, mains, usb;  // the supplies' device paths, "" until found
};
Reference found;

bool has_prefix_ignoring_case(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); i++) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(prefix[i]))
            return false;
    }
    return true;
}

// The file as the fixture holds it; `exists` false when there is none.
std::string fixture_file(const std::string& device, bool& exists)
{
    const std::string path = fuzz_fixture::root() + device;
    exists = file_exists(path);
    return read_file(path);
}

int attribute(const std::string& supply, const char* name)
{
    bool exists;
    std::string content = fixture_file(supply + "/" + name, exists);
    return exists ? fuzz_fixture::sys_int(content) : 0;
}

std::string status_text()
{
    bool exists;
    std::string content = fixture_file(found.battery + "/status", exists);
    return exists ? read_text(content, 128) : "";
}

void reference_discovery()
{
    DIR* dir = opendir((fuzz_fixture::root() + DIR_PATH).c_str());
    if (dir == nullptr)
        return;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool exists;
        std::string type = cut_at_control(read_text(fixture_file(DIR_PATH + name + "/type", exists), 32));
        std::string path = DIR_PATH + name;
        if (has_prefix_ignoring_case(type, "battery"))
            found.battery = path;
        if (has_prefix_ignoring_case(type, "usb"))
            found.usb = path;
        if (has_prefix_ignoring_case(type, "Mains"))
            found.mains = path;
    }
    closedir(dir);
}

void check_line(const char* line, size_t buffer, const char* expected)
{
    if (strnlen(line, buffer) >= buffer || strcmp(line, expected) != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;  // the "Found device" lines
    (void)quiet;
    FuzzedDataProvider input(data, size);
    for (const char* supply : SUPPLIES) {
        for (const char* file : FILES) {
            bool present = input.ConsumeBool();
            std::string content = input.ConsumeRandomLengthString(FILE_BYTES_MAX);
            fuzz_fixture::put_or_erase(std::string(DIR_PATH) + supply + "/" + file, present, content);
        }
    }
    power_supply_discover();
    reference_discovery();

    int ac = attribute(found.mains, "online");
    int usb = attribute(found.usb, "online");
    std::string status = status_text();
    int charging = status.substr(0, 4) == "Disc" ? 0 : 1;
    int unknown = status.substr(0, 7) == "Unknown" ? 1 : 0;
    int capacity = attribute(found.battery, "capacity");
    int temp = attribute(found.battery, "temp");
    int voltage = attribute(found.battery, "voltage_now");
    const char* charger = charging == 0 ? "no" : ac != 0 ? "ac" : usb != 0 ? "usb" : "no";

    char expected[512];
    snprintf(expected, sizeof expected, "CHGR=%s, B=%d%%,%.1fC,%.3fv", charger, capacity,
             static_cast<double>(static_cast<float>(temp) / 10.0f),
             static_cast<double>(static_cast<float>(voltage) / 1000000.0f));
    check_line(pwr_status(), 200, expected);
    snprintf(expected, sizeof expected, "AC=%d USB=%d BATT=%d CHARGING=%d UNKNOWN=%d CHARGEPCT=%d CHARGEVOLT=%d", ac,
             usb, attribute(found.battery, "present"), charging, unknown, capacity, voltage);
    check_line(pwr_long_status(), 256, expected);
    return 0;
}
