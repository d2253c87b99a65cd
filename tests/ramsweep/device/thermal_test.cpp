/*
 * Checks how raw thermal zone files become degrees, and how a readout of the zones becomes the
 * latest and whole-run extremes in the test status. Zone files are written under a device root,
 * then zone_temp() or thermal_readout() is called and its results are compared. The readout adds
 * to a status shared by the whole process, so the fixture clears it before each test, and several
 * readouts within one test build on each other.
 */
#include "ramsweep/device/cpu_status.h"
#include "ramsweep/device/thermal.h"

#include <climits>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "device_root.h"
#include "ramsweep/shared/run_state.h"
#include "ramsweep/shared/run_status.h"

namespace {

std::string zone_file(int zone) { return "/sys/devices/virtual/thermal/thermal_zone" + std::to_string(zone) + "/temp"; }

TEST(ZoneTemp, DegreesAndMillidegrees)
{
    struct Case {
        const char* content;  // null: no file
        int expected;
    };
    // Values from -200 to 200 are taken as degrees; beyond that they are divided by 1000, dropping
    // the fraction: 201 gives 0, 37500 gives 37 and -1999 gives -1. 999 is kept as it is, the same
    // figure a missing file gives, whereas an empty file gives 0. Huge values are first held to
    // the range of int, so 99999999999999 ends as 2147483.
    const std::vector<Case> cases = {
        {"45\n", 45},
        {"150\n", 150},
        {"201\n", 0},
        {"999\n", 999},
        {"45000\n", 45},
        {"-5000\n", -5},
        {"1500\n", 1},
        {"200\n", 200},
        {"-200\n", -200},
        {"-201\n", 0},
        {"37500\n", 37},
        {"-1999\n", -1},
        {"", 0},
        {"garbage\n", 0},
        {nullptr, 999},
        {"99999999999999\n", INT_MAX / 1000},
        {"-99999999999999\n", INT_MIN / 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(none)");
        DeviceRoot root;
        if (c.content != nullptr)
            root.write(zone_file(7), c.content);
        EXPECT_EQ(zone_temp(7), c.expected);
    }
}

TEST(ZoneTemp, ZoneNumbers)
{
    DeviceRoot root;
    root.write(zone_file(0), "31000\n");
    root.write(zone_file(15), "33\n");
    // This file exists, yet zone 16 must give 999: the zones end at 15, and only HWMON_ZONE is
    // accepted beyond them, reading the hwmon file instead.
    root.write(zone_file(16), "34\n");
    root.write("/sys/class/hwmon/hwmon0/device/temp1_input", "38000\n");
    EXPECT_EQ(zone_temp(0), 31);
    EXPECT_EQ(zone_temp(15), 33);
    EXPECT_EQ(zone_temp(16), 999);
    EXPECT_EQ(zone_temp(-1), 999);
    EXPECT_EQ(zone_temp(254), 999);
    EXPECT_EQ(zone_temp(HWMON_ZONE), 38);
}

class ThermalReadout : public testing::Test {
protected:
    ThermalReadout()
    {
        // Without this the whole-run extremes of an earlier test would carry over into the next
        // one.
        test_status() = TestStatus{};
        run_state().num_cores = 4;
    }
    // The core count is also shared, so it must not stay at 4 for tests outside this fixture.
    ~ThermalReadout() override { run_state().num_cores = 1; }

    // Zones given by number; every other zone has no file.
    void zones(const std::map<int, std::string>& values)
    {
        // Clears what an earlier call in the same test left behind. For a zone without a file
        // unlink() just fails, and its result is ignored.
        for (int zone = 0; zone < THERMAL_ZONES; zone++)
            unlink(root_.at(zone_file(zone)).c_str());
        for (const auto& [zone, value] : values)
            root_.write(zone_file(zone), value);
    }

    DeviceRoot root_;
};

TEST_F(ThermalReadout, SixteenZonesOfAPhoneWithSomeMissing)
{
    // tsens sensors in degrees, PMIC and battery zones in millidegrees.
    zones({{0, "36\n"},
           {1, "38\n"},
           {2, "41\n"},
           {3, "40\n"},
           {4, "39\n"},
           {5, "44\n"},
           {6, "47\n"},
           {7, "46\n"},
           {8, "45\n"},
           {10, "37\n"},
           {11, "35\n"},
           {12, "39500\n"},
           {14, "-2\n"}});
    thermal_readout();
    // Zones 9, 13 and 15 have no file and show as 999, but they take no part in the extremes: the
    // maximum is 47, not 999.
    EXPECT_EQ(zone_temps(), (ZoneTemps{36, 38, 41, 40, 39, 44, 47, 46, 45, 999, 37, 35, 39, 999, -2, 999}));
    const TestStatus& s = test_status();
    EXPECT_EQ(s.temp_max, 47);
    EXPECT_EQ(s.temp_max_zone, 6);
    EXPECT_EQ(s.temp_min, -2);
    EXPECT_EQ(s.temp_min_zone, 14);
    EXPECT_EQ(s.temp_max_all, 47);
    EXPECT_EQ(s.temp_max_all_zone, 6);
    EXPECT_EQ(s.temp_min_all, -2);
    EXPECT_EQ(s.temp_min_all_zone, 14);
}

TEST_F(ThermalReadout, AmongEqualReadingsTheLowestZoneKeepsThePlace)
{
    // The highest reading, 50, is in zones 3 and 7, and the lowest, 20, in zones 2 and 9.
    zones({{2, "20\n"}, {3, "50\n"}, {5, "30\n"}, {7, "50\n"}, {9, "20\n"}});
    thermal_readout();
    EXPECT_EQ(test_status().temp_max_zone, 3);
    EXPECT_EQ(test_status().temp_min_zone, 2);
    EXPECT_EQ(test_status().temp_max_all_zone, 3);
    EXPECT_EQ(test_status().temp_min_all_zone, 2);
}

TEST_F(ThermalReadout, WholeRunExtremesOutliveTheLatestReadout)
{
    zones({{1, "50\n"}, {4, "30\n"}});
    thermal_readout();
    // Zone 0 now equals the old maximum of 50. It becomes the latest maximum, but a whole-run
    // record has to be exceeded to change hands, so zone 1 keeps that one despite its higher
    // number.
    zones({{0, "50\n"}, {1, "40\n"}, {4, "32\n"}});
    thermal_readout();
    // A reference, not a copy: the checks after the third readout rely on it to see the new
    // values.
    const TestStatus& s = test_status();
    EXPECT_EQ(s.temp_max, 50);
    EXPECT_EQ(s.temp_max_zone, 0);
    EXPECT_EQ(s.temp_max_all, 50);
    EXPECT_EQ(s.temp_max_all_zone, 1);  // the readout that first reached it
    EXPECT_EQ(s.temp_min, 32);
    EXPECT_EQ(s.temp_min_all, 30);
    EXPECT_EQ(s.temp_min_all_zone, 4);

    zones({{1, "40\n"}, {4, "33\n"}});
    thermal_readout();
    EXPECT_EQ(s.temp_max, 40);
    EXPECT_EQ(s.temp_max_zone, 1);
    EXPECT_EQ(s.temp_max_all, 50);
}

TEST_F(ThermalReadout, NoZoneReadsKeepsTheZoneIndexes)
{
    zones({{4, "25\n"}, {6, "52\n"}});
    thermal_readout();
    zones({});
    thermal_readout();
    ZoneTemps none;
    none.fill(999);
    EXPECT_EQ(zone_temps(), none);
    const TestStatus& s = test_status();
    // 99 and -99 are what the latest extremes hold when no reading replaces them. The zone indexes
    // change only together with a reading, so 4 and 6 remain from the first readout.
    EXPECT_EQ(s.temp_min, 99);
    EXPECT_EQ(s.temp_max, -99);
    EXPECT_EQ(s.temp_min_zone, 4);
    EXPECT_EQ(s.temp_max_zone, 6);
    EXPECT_EQ(s.temp_min_all, 25);
    EXPECT_EQ(s.temp_max_all, 52);
}

TEST_F(ThermalReadout, ReturnsTheRebuiltCpuLine)
{
    zones({{0, "40\n"}});
    root_.write("/sys/devices/system/cpu/online", "0-3\n");
    root_.write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "1190400\n");
    root_.write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "interactive\n");
    // The frequency file is in kHz, so 1190400 becomes 1.2Ghz after rounding, and the governor
    // name is cut to five letters.
    EXPECT_STREQ(thermal_readout(), "ON:0-3, 1.2Ghz, inter");
    EXPECT_STREQ(cpu_status_line(0), "ON:0-3, 1.2Ghz, inter");
}

}  // namespace
