/*
 * Builds a small power supply tree for each case, runs discovery on it and checks the printed
 * lines and the values reported afterwards. The query functions take no path, so a test calls
 * discover() on its own tree before it asks for a status line or an online flag. Expected output
 * must not rest on the order of directory entries: a test either sorts the lines or first asks the
 * tree for that order.
 */
#include "ramsweep/device/power_supply.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "device_root.h"
#include "output_capture.h"

namespace {

constexpr const char* CLASS_DIR = "/sys/class/power_supply/";

// Power supplies laid out as sysfs shows them: class entries are links into
// the driver's device directories.
class SupplyTree {
public:
    // Returns void because ASSERT_EQ can only leave a function of that type; a failed assertion
    // ends add() but not the calling test. A name may be added once per tree, as a second symlink
    // of the same name fails.
    void add(const std::string& name, const std::string& type, const std::map<std::string, std::string>& values = {})
    {
        std::string device = "/sys/devices/qpnp-charger/power_supply/" + name;
        root_.write(device + "/type", type);
        for (const auto& [attribute, value] : values)
            root_.write(device + "/" + attribute, value);
        make_dirs(root_.at(CLASS_DIR));
        // A relative target is resolved from the link's own directory, so "../../" leads from
        // /sys/class/power_supply to the /sys inside the device root. An absolute target would
        // lead out to the /sys of the machine running the test.
        std::string target = "../../devices/qpnp-charger/power_supply/" + name;
        ASSERT_EQ(symlink(target.c_str(), root_.at(CLASS_DIR + name).c_str()), 0);
    }

    // An attribute that opens but does not read.
    void add_unreadable(const std::string& name, const std::string& attribute)
    {
        // A directory stands where the file would be: it can be opened for reading, but read() on
        // it fails. The attribute must not also be among the values given to add(), since one path
        // cannot be both.
        make_dirs(root_.at("/sys/devices/qpnp-charger/power_supply/" + name + "/" + attribute));
    }

    // power_supply_discover's standard output.
    std::string discover()
    {
        return capture_output([&] { power_supply_discover(); }).out;
    }

    // Entry names in the order the directory gives them.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        // Without a class directory the list is simply empty.
        if (DIR* dir = opendir(root_.at(CLASS_DIR).c_str())) {
            while (dirent* e = readdir(dir)) {
                std::string n = e->d_name;
                if (n != "." && n != "..")
                    names.push_back(n);
            }
            closedir(dir);
        }
        return names;
    }

private:
    DeviceRoot root_;
};

// Makes output comparable whatever order the directory gives its entries in. Line ends are
// dropped, so a missing last one would go unnoticed here.
std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(PowerSupplyDiscovery, FindsBatteryMainsAndUsbOfAPhone)
{
    SupplyTree tree;
    tree.add("battery", "Battery\n", {{"present", "1\n"}, {"capacity", "64\n"}});
    tree.add("usb", "USB\n", {{"online", "1\n"}});
    tree.add("dc", "Mains\n", {{"online", "0\n"}});
    tree.add("bms", "BMS\n");
    // Online, but not of a type that discovery reports: it gets no line, and its 1 must not leak
    // into mains_online(), which is 0 from dc.
    tree.add("wireless", "Wireless\n", {{"online", "1\n"}});
    tree.add("qpnp-dc", "Unknown\n");
    EXPECT_EQ(sorted_lines(tree.discover()), (std::vector<std::string>{
                                                 "Found device /sys/class/power_supply/battery=Battery",
                                                 "Found device /sys/class/power_supply/dc=Mains",
                                                 "Found device /sys/class/power_supply/usb=USB",
                                             }));
    EXPECT_EQ(battery_present(), 1);
    EXPECT_EQ(battery_capacity(), 64);
    EXPECT_EQ(usb_online(), 1);
    EXPECT_EQ(mains_online(), 0);
}

TEST(PowerSupplyDiscovery, RecognisesTypesByPrefixIgnoringCase)
{
    struct Case {
        std::string type;
        std::string printed;  // "" when the type is not one of the three
    };
    // What follows the prefix is kept in the printed text, as in USB_DCP, and so is the case of
    // the letters. "US" is too short to match, and a control byte inside the word spoils the
    // match. In the long case 7 letters of "Battery" and 24 of the 200 x's make up the 31.
    const std::vector<Case> cases = {
        {"Battery\n", "Battery"},
        {"battery\n", "battery"},
        {"USB_DCP\n", "USB_DCP"},
        {"USB_CDP\n", "USB_CDP"},
        {"usb\n", "usb"},
        {"Mains\n", "Mains"},
        {"MAINS\n", "MAINS"},
        {"Wireless\n", ""},
        {"US\n", ""},
        {"Bat\x01tery\n", ""},
        {"", ""},
        // The type is read into 32 bytes: the printed text is cut to 31.
        {"Battery" + std::string(200, 'x') + "\n", "Battery" + std::string(24, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type: " + c.type.substr(0, 40));
        SupplyTree tree;
        tree.add("supply0", c.type);
        std::string expected =
            c.printed.empty() ? "" : "Found device /sys/class/power_supply/supply0=" + c.printed + "\n";
        EXPECT_EQ(tree.discover(), expected);
    }
}

TEST(PowerSupplyDiscovery, LaterEntryOfTheSameTypeWins)
{
    SupplyTree tree;
    tree.add("ac", "Mains\n", {{"online", "0\n"}});
    tree.add("dc", "Mains\n", {{"online", "1\n"}});
    // The order of the two entries is up to the file system, so it is looked up rather than
    // assumed.
    std::vector<std::string> order = tree.entries();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(tree.discover(), "Found device /sys/class/power_supply/" + order[0] + "=Mains\n" +
                                   "Found device /sys/class/power_supply/" + order[1] + "=Mains\n");
    // Both entries are printed, but only the last one counts: with ac before dc the answer is 1,
    // with dc before ac it is 0.
    EXPECT_EQ(mains_online(), order[1] == "dc" ? 1 : 0);
}

TEST(PowerSupplyLines, NoSupplyAtAll)
{
    SupplyTree tree;
    EXPECT_EQ(tree.discover(), "");
    // CHARGING is 1 even without a battery. In these tests it drops to 0 only for "Discharging" or
    // a status that fails to read.
    EXPECT_STREQ(pwr_long_status(), "AC=0 USB=0 BATT=0 CHARGING=1 UNKNOWN=0 CHARGEPCT=0 CHARGEVOLT=0");
    EXPECT_STREQ(pwr_status(), "CHGR=no, B=0%,0.0C,0.000v");
    EXPECT_STREQ(charger_kind(), "no");
}

// The texts go into the files as they stand, so "" means an empty file, not a missing one. Only
// status may be null; the others are turned into std::string without a check.
struct LineCase {
    const char* status;  // null: no status file
    const char* mains;
    const char* usb;
    const char* capacity;
    const char* temp;
    const char* voltage;
    const char* short_line;
    const char* long_line;
};

TEST(PowerSupplyLines, ShortAndLongLines)
{
    // Temperature is in tenths of a degree and voltage in microvolts: 312 gives 31.2C and 4012345
    // gives 4.012v. With both chargers online the short line names ac; when discharging it says
    // no, while the long line still shows AC=1 USB=1. In the last case "31.2" is read as 31 and so
    // gives 3.1C, and the voltage is held at 2147483647, which rounds to 2147.484v.
    const std::vector<LineCase> cases = {
        {"Charging\n", "0\n", "1\n", "87\n", "312\n", "4012345\n", "CHGR=usb, B=87%,31.2C,4.012v",
         "AC=0 USB=1 BATT=1 CHARGING=1 UNKNOWN=0 CHARGEPCT=87 CHARGEVOLT=4012345"},
        {"Charging\n", "1\n", "1\n", "50\n", "250\n", "3900000\n", "CHGR=ac, B=50%,25.0C,3.900v",
         "AC=1 USB=1 BATT=1 CHARGING=1 UNKNOWN=0 CHARGEPCT=50 CHARGEVOLT=3900000"},
        {"Discharging\n", "1\n", "1\n", "50\n", "250\n", "3900000\n", "CHGR=no, B=50%,25.0C,3.900v",
         "AC=1 USB=1 BATT=1 CHARGING=0 UNKNOWN=0 CHARGEPCT=50 CHARGEVOLT=3900000"},
        {"Full\n", "0\n", "0\n", "100\n", "301\n", "4350000\n", "CHGR=no, B=100%,30.1C,4.350v",
         "AC=0 USB=0 BATT=1 CHARGING=1 UNKNOWN=0 CHARGEPCT=100 CHARGEVOLT=4350000"},
        {"Not charging\n", "0\n", "1\n", "5\n", "-55\n", "3400000\n", "CHGR=usb, B=5%,-5.5C,3.400v",
         "AC=0 USB=1 BATT=1 CHARGING=1 UNKNOWN=0 CHARGEPCT=5 CHARGEVOLT=3400000"},
        {"Unknown\n", "0\n", "0\n", "", "", "", "CHGR=no, B=0%,0.0C,0.000v",
         "AC=0 USB=0 BATT=1 CHARGING=1 UNKNOWN=1 CHARGEPCT=0 CHARGEVOLT=0"},
        {nullptr, "0\n", "1\n", "garbage", "31.2", "99999999999999\n", "CHGR=usb, B=0%,3.1C,2147.484v",
         "AC=0 USB=1 BATT=1 CHARGING=1 UNKNOWN=0 CHARGEPCT=0 CHARGEVOLT=2147483647"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(std::string("status: ") + (c.status ? c.status : "(none)") + " capacity: " + c.capacity);
        SupplyTree tree;
        std::map<std::string, std::string> battery = {
            {"present", "1\n"}, {"capacity", c.capacity}, {"temp", c.temp}, {"voltage_now", c.voltage}};
        // Leaving the key out leaves the file out. A missing status still counts as charging,
        // unlike one that opens but fails to read.
        if (c.status != nullptr)
            battery["status"] = c.status;
        tree.add("battery", "Battery\n", battery);
        tree.add("usb", "USB\n", {{"online", c.usb}});
        tree.add("ac", "Mains\n", {{"online", c.mains}});
        // Run for its effect on the two lines below; what it prints is not checked here.
        tree.discover();
        EXPECT_STREQ(pwr_status(), c.short_line);
        EXPECT_STREQ(pwr_long_status(), c.long_line);
    }
}

TEST(PowerSupplyLines, StatusThatDoesNotReadCountsAsNotCharging)
{
    SupplyTree tree;
    // There is no present file, so the long line says BATT=0 although the capacity of 40 is still
    // reported. Temperature and voltage have no file either and show as zero.
    tree.add("battery", "Battery\n", {{"capacity", "40\n"}});
    tree.add_unreadable("battery", "status");
    tree.add("usb", "USB\n", {{"online", "1\n"}});
    tree.discover();
    EXPECT_STREQ(pwr_status(), "CHGR=no, B=40%,0.0C,0.000v");
    EXPECT_STREQ(pwr_long_status(), "AC=0 USB=1 BATT=0 CHARGING=0 UNKNOWN=0 CHARGEPCT=40 CHARGEVOLT=0");
}

}  // namespace
