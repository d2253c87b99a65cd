/*
 * Checks the CPU count parsed from the present file, and the status line built from the online
 * list, the frequencies and the governor. cpu_status_line(1) reads the files and stores the line,
 * while cpu_status_line(0) returns what is stored, so the order of the calls matters. The number
 * of frequencies shown follows the global run_state().num_cores, which the tests that change it
 * set back to 1.
 */
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_root.h"
#include "ramsweep/device/cpu_status.h"
#include "ramsweep/device/device_hooks.h"
#include "ramsweep/shared/run_state.h"

namespace {

constexpr const char* CPU = "/sys/devices/system/cpu";

TEST(CpuLine, StoredLineIsEmptyBeforeTheFirstBuild)
{
    // The stored line outlives a test, so it is cleared here in case another test has built one.
    device_reset();
    EXPECT_STREQ(cpu_status_line(0), "");
}

TEST(CpuCount, CountsTheRangeOfPresentCpus)
{
    struct Case {
        const char* present;  // null: no file
        int expected;
    };
    // The count is the end of the first range plus one: "0-7" gives 8, and "0-3,5" gives 4 because
    // what follows the range is ignored. The text has to start with "0-", so "1-3" and a leading
    // space fall back to 1, while a space or a plus sign after the dash is accepted.
    const std::vector<Case> cases = {
        {"0-7\n", 8},
        {"0-3\n", 4},
        {"0-3,5\n", 4},
        {"0- 5\n", 6},
        {"0\n", 1},
        {"1-3\n", 1},
        {" 0-7\n", 1},
        {"0-\n", 1},
        {"garbage", 1},
        {"", 1},
        {nullptr, 1},
        {"0-99999999999999999999\n", INT_MAX},  // saturates instead of overflowing
        {"0-+3\n", 4},
        // No CPU number is below 0: a count is never below 1.
        {"0--1\n", 1},
        {"0--3\n", 1},
        {"0--99999999999999999999\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.present ? c.present : "(none)");
        DeviceRoot root;
        if (c.present != nullptr)
            root.write(std::string(CPU) + "/present", c.present);
        EXPECT_EQ(cpu_count(), c.expected);
    }
}

TEST(CpuCount, ReadsTheFirst127Bytes)
{
    DeviceRoot root;
    // The range takes the first three bytes, so the 5000 commas behind it must not change the
    // count.
    root.write(std::string(CPU) + "/present", "0-7" + std::string(5000, ','));
    EXPECT_EQ(cpu_count(), 8);
}

// A null pointer means that the file is not written, and its part of the line is then empty or
// 0.0.
struct LineCase {
    unsigned cores;
    const char* online;
    const char* cpu0_freq;
    const char* cpu4_freq;
    const char* governor;
    const char* expected;
};

TEST(CpuLine, OneAndTwoClusters)
{
    // Frequencies are in kHz and are rounded to a tenth of a GHz: 1190400 gives 1.2 and 960000
    // gives 1.0. The governor is cut to five characters. With 8 cores cpu4's frequency is shown
    // even when its file is missing, as 0.0; with 4 cores it is left out even when the file
    // exists. In the last case 31 characters of the list are kept, which end just after "13".
    const std::vector<LineCase> cases = {
        {4, "0-3\n", "1190400\n", nullptr, "interactive\n", "ON:0-3, 1.2Ghz, inter"},
        {1, "0\n", "960000\n", nullptr, "ondemand\n", "ON:0, 1.0Ghz, ondem"},
        {8, "0-7\n", "1555200\n", "1958400\n", "performance\n", "ON:0-7, 1.6Ghz:2.0Ghz, perfo"},
        {8, "0-3\n", "1555200\n", nullptr, "interactive\n", "ON:0-3, 1.6Ghz:0.0Ghz, inter"},
        {4, "0-3\n", "1190400\n", "1958400\n", nullptr, "ON:0-3, 1.2Ghz, "},
        {4, "0-3\n", nullptr, nullptr, "userspace\n", "ON:0-3, 0.0Ghz, users"},
        {4, "0-3\n", "garbage\n", nullptr, "hmp\n", "ON:0-3, 0.0Ghz, hmp"},
        {4, nullptr, nullptr, nullptr, nullptr, "ON:, 0.0Ghz, "},
        // The online list is read into 32 bytes.
        {4, "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15\n", "300000\n", nullptr, "powersave\n",
         "ON:0,1,2,3,4,5,6,7,8,9,10,11,12,13, 0.3Ghz, power"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.expected);
        DeviceRoot root;
        std::string cpu = CPU;
        if (c.online)
            root.write(cpu + "/online", c.online);
        if (c.cpu0_freq)
            root.write(cpu + "/cpu0/cpufreq/scaling_cur_freq", c.cpu0_freq);
        if (c.cpu4_freq)
            root.write(cpu + "/cpu4/cpufreq/scaling_cur_freq", c.cpu4_freq);
        if (c.governor)
            root.write(cpu + "/cpu0/cpufreq/scaling_governor", c.governor);
        run_state().num_cores = c.cores;
        // The refreshing call comes first; the other way round, the stored line would still be
        // that of the case before.
        EXPECT_STREQ(cpu_status_line(1), c.expected);
        EXPECT_STREQ(cpu_status_line(0), c.expected);
    }
    run_state().num_cores = 1;
}

TEST(CpuLine, WithoutRefreshTheStoredLineIsKept)
{
    DeviceRoot root;
    std::string cpu = CPU;
    run_state().num_cores = 4;
    root.write(cpu + "/online", "0-3\n");
    root.write(cpu + "/cpu0/cpufreq/scaling_cur_freq", "2265600\n");
    root.write(cpu + "/cpu0/cpufreq/scaling_governor", "interactive\n");
    EXPECT_STREQ(cpu_status_line(1), "ON:0-3, 2.3Ghz, inter");
    // The files now differ from the stored line. The call with 0 must still give the old values,
    // and the call with 1 then picks up the new ones.
    root.write(cpu + "/online", "0-1\n");
    root.write(cpu + "/cpu0/cpufreq/scaling_cur_freq", "300000\n");
    EXPECT_STREQ(cpu_status_line(0), "ON:0-3, 2.3Ghz, inter");
    EXPECT_STREQ(cpu_status_line(1), "ON:0-1, 0.3Ghz, inter");
    run_state().num_cores = 1;
}

}  // namespace
