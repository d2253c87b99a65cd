/*
 * Feeds made-up meminfo texts to available_mem_mb() and checks the whole megabytes that come back.
 * The first table covers which lines count and how the sum is rounded, the second how figures too
 * large or below zero are held in range. Each case rewrites the file under the fixture's device
 * root before it asks for the figure.
 */
#include "ramsweep/device/meminfo.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "device_root.h"
#include "meminfo_feed.h"

namespace {

class Meminfo : public ::testing::Test {
protected:
    void set_meminfo(const std::string& text) { root.write(MEMINFO_PATH, text); }

    DeviceRoot root;
};

TEST_F(Meminfo, AvailableMemoryIsFreePlusCachedInWholeMegabytes)
{
    struct Case {
        const char* what;
        std::string text;
        int mb;
    };
    // 65536 + 66560 = 132096 kB is exactly 129 MB, while 1000 + 1047 = 2047 kB is 1 kB short of 2
    // MB and gives 1. A repeated MemFree uses up both matches, so the large Cached after it adds
    // nothing.
    const Case cases[] = {
        {"128 MB", meminfo_text(65536, 65536), 128},
        {"129 MB", meminfo_text(65536, 66560), 129},
        {"rounded down", meminfo_text(1000, 1047), 1},
        {"SwapCached is not Cached", "MemFree: 2048 kB\nSwapCached: 1048576 kB\nCached: 1024 kB\n", 3},
        {"stops after the second match", "MemFree: 1024 kB\nMemFree: 1024 kB\nCached: 1048576 kB\n", 2},
        {"no Cached line", "MemTotal: 9999999 kB\nMemFree: 204800 kB\n", 200},
        {"unitless lines before", "HugePages_Total: 0\nCached: 2048 kB\nMemFree: 1024 kB\n", 3},
        {"empty", "", 0},
        {"an overlong line is one line", std::string(255, 'x') + "MemFree: 1048576 kB\nCached: 1024 kB\n", 1},
    };
    for (const Case& c : cases) {
        set_meminfo(c.text);
        EXPECT_EQ(available_mem_mb(), c.mb) << c.what;
    }
}

TEST_F(Meminfo, AbsurdFiguresHoldTheSumInRange)
{
    struct Case {
        const char* what;
        const char* text;
        int mb;
    };
    // 4398046510080 kB is 4294967295 MB, which would turn into -1 if merely cut to 32 bits.
    const Case cases[] = {
        {"sum past the 64-bit range", "MemFree: 9223372036854775807 kB\nCached: 1 kB\n", INT_MAX},
        {"figures past the 64-bit range", "MemFree: 99999999999999999999 kB\nCached: 99999999999999999999 kB\n",
         INT_MAX},
        {"megabytes past the range of int", "MemFree: 4398046510080 kB\nCached: 0 kB\n", INT_MAX},
        {"sum below the 64-bit range", "MemFree: -9223372036854775808 kB\nCached: -1 kB\n", 0},
        {"negative sum", "MemFree: -2048 kB\nCached: -1024 kB\n", 0},
    };
    for (const Case& c : cases) {
        set_meminfo(c.text);
        EXPECT_EQ(available_mem_mb(), c.mb) << c.what;
    }
}

}  // namespace
