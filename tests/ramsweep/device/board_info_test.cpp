/*
 * Checks the settings dump and the RAM description against a fixture tree that takes the place of
 * the device's root. The dump tests fill the tree, set the global run_state().num_cores and
 * compare the whole captured text, so the order of lines, the spacing and the form of a missing
 * value are all fixed. The core count selects the CPUs whose frequency files are listed: cpu0
 * alone for 1 or 4 cores, cpu0 and cpu4 for 8. The fixture's destructor puts the count back to 1
 * for later tests.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_root.h"
#include "output_capture.h"
#include "property_fixture.h"
#include "ramsweep/device/board_info.h"
#include "ramsweep/shared/run_state.h"

namespace {

// In the order the dump prints them, which cpufreq_lines depends on. Seven names give the fourteen
// lines expected for two CPUs.
const std::vector<std::string> FREQ_FILES = {
    "scaling_cur_freq", "scaling_min_freq", "scaling_max_freq", "scaling_available_frequencies",
    "cpuinfo_cur_freq", "cpuinfo_min_freq", "cpuinfo_max_freq",
};

const std::string CPUINFO = "Processor\t: ARMv7 Processor rev 0 (v7l)\n"
                            "processor\t: 0\n"
                            "BogoMIPS\t: 38.40\n"
                            "\n"
                            "Hardware\t: Qualcomm MSM 8974 (Flattened Device Tree)\n";

class SettingsDump : public testing::Test {
protected:
    ~SettingsDump() override { run_state().num_cores = 1; }

    // cpufreq files of one CPU; every value names its own file.
    void cpufreq(int cpu)
    {
        for (const std::string& name : FREQ_FILES)
            root_.write(cpufreq_path(cpu, name), "cpu" + std::to_string(cpu) + " " + name + "\n");
    }
    static std::string cpufreq_path(int cpu, const std::string& name)
    {
        return "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/" + name;
    }
    static std::string cpufreq_lines(int cpu)
    {
        std::string lines;
        for (const std::string& name : FREQ_FILES)
            lines += cpufreq_path(cpu, name) + "=cpu" + std::to_string(cpu) + " " + name + "\n";
        return lines;
    }

    DeviceRoot root_;
};

TEST_F(SettingsDump, EightCoresListFourteenFrequencyFiles)
{
    // Started on the fixture root so that the serial number can be looked up. The tests without a
    // service expect an empty value after the equals sign.
    PropertyService properties(root_.path());
    ASSERT_TRUE(properties.ok());
    ASSERT_TRUE(properties.set("ro.boot.serialno", "ZX1G22KHQT"));
    cpufreq(0);
    cpufreq(4);
    root_.write("/proc/cpuinfo", CPUINFO);
    root_.write("/sys/devices/system/cpu/present", "0-7\n");
    root_.write("/sys/ram/info", "LPDDR3 2048MB vendor=0x01\n");
    run_state().num_cores = 8;
    CaptureFile out;
    settings_report(out.stream());
    // Single-line values lose their own newline and get one from the dump. The cpuinfo text keeps
    // its last newline and gets another, which leaves a blank line before the next path.
    EXPECT_EQ(out.take(), "RAMSWEEP Ver 4.1.0 5/20/2015\n"
                          "Phone Settings\n"
                          "              ro.boot.serialno=ZX1G22KHQT\n" +
                              cpufreq_lines(0) + cpufreq_lines(4) + "/proc/cpuinfo=" + CPUINFO + "\n" +
                              "/sys/devices/system/cpu/present=0-7\n"
                              "/sys/ram/info=LPDDR3 2048MB vendor=0x01\n");
}

TEST_F(SettingsDump, FourCoresListSeven)
{
    cpufreq(0);
    // These files exist but must not be listed: the choice follows num_cores, not what the tree
    // holds.
    cpufreq(4);
    root_.write("/proc/cpuinfo", CPUINFO);
    root_.write("/sys/devices/system/cpu/present", "0-3\n");
    run_state().num_cores = 4;
    CaptureFile out;
    phone_settings_dump(out.stream());
    EXPECT_EQ(out.take(), "Phone Settings\n"
                          "              ro.boot.serialno=\n" +
                              cpufreq_lines(0) + "/proc/cpuinfo=" + CPUINFO + "\n" +
                              "/sys/devices/system/cpu/present=0-3\n"
                              "/sys/ram/info=\n");
}

TEST_F(SettingsDump, MissingFilesGiveEmptyValuesAndCpuinfoIsCut)
{
    std::string cpuinfo;
    // An entry takes 32 bytes for a one-digit CPU and 33 for a two-digit one, 1310 bytes in all,
    // so the text is longer than the 1023 bytes the dump keeps.
    for (int cpu = 0; cpu < 40; cpu++)
        cpuinfo += "processor\t: " + std::to_string(cpu) + "\nBogoMIPS\t: 38.40\n\n";
    ASSERT_GT(cpuinfo.size(), 1023u);
    root_.write("/proc/cpuinfo", cpuinfo);
    // Lies beside the frequency files but is not in FREQ_FILES, so it must not show up: the dump
    // goes by fixed names, not by the directory's contents.
    root_.write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "interactive\n");
    run_state().num_cores = 1;
    CaptureFile out;
    phone_settings_dump(out.stream());
    std::string expected = "Phone Settings\n              ro.boot.serialno=\n";
    for (const std::string& name : FREQ_FILES)
        expected += cpufreq_path(0, name) + "=\n";
    // The cut falls inside the entry of CPU 31, after "processor" and its tab. The newline is
    // added after the cut and does not count towards the 1023.
    expected += "/proc/cpuinfo=" + cpuinfo.substr(0, 1023) + "\n";
    expected += "/sys/devices/system/cpu/present=\n/sys/ram/info=\n";
    EXPECT_EQ(out.take(), expected);
}

TEST_F(SettingsDump, ClosedLogWritesNothing)
{
    cpufreq(0);
    root_.write("/proc/cpuinfo", CPUINFO);
    // Both standard streams are captured to show that a null log does not make the text go there
    // instead.
    Captured got = capture_output([] {
        settings_report(nullptr);
        phone_settings_dump(nullptr);
    });
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
}

TEST(RamInfo, FirstLineCutToTheBuffer)
{
    struct Case {
        const char* content;  // null: no file
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"LPDDR3 2048MB vendor=0x01 rev=0x05\n", "LPDDR3 2048MB vendor=0x01 rev=0x05"},
        {"ddr_size=3072\nddr_vendor=hynix\n", "ddr_size=3072"},
        {"", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        // A new tree for each case, so that the case without a file does not find the one written
        // by the case before it.
        DeviceRoot root;
        if (c.content != nullptr)
            root.write("/sys/ram/info", c.content);
        char buf[128];
        ram_info(buf, sizeof buf);
        // buf starts uninitialised, so the empty results also show that ram_info writes a
        // terminator when there is nothing to read.
        EXPECT_EQ(std::string(buf), c.expected);
    }

    DeviceRoot root;
    // No newline ends this line, so only the buffer size limits it: 127 characters and the
    // terminator fill the 128 bytes.
    root.write("/sys/ram/info", std::string(300, 'r'));
    char buf[128];
    ram_info(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), std::string(127, 'r'));
}

}  // namespace
