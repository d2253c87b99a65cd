#include "ramsweep/controller/cycle_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "device_root.h"
#include "mount_namespace.h"
#include "ramsweep/device/cpu_status.h"
#include "ramsweep/device/device_hooks.h"
#include "ramsweep/device/power_supply.h"
#include "ramsweep/device/thermal.h"
#include "ramsweep/shared/run_log.h"
#include "ramsweep/shared/run_status.h"
#include "small_cache.h"

namespace {

class CycleRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dirs(root.at("/cache"));
        TestStatus& status = test_status();
        status.cycle = 7;
        status.memsize_mb = 56;
        status.errors = 2;
        ASSERT_EQ(log_open(), 0);
    }
    void TearDown() override
    {
        log_close();
        test_status() = {};
    }

    std::string zone_path(int zone) const
    {
        return root.at("/sys/devices/virtual/thermal/thermal_zone" + std::to_string(zone) + "/temp");
    }
    void set_zone(int zone, const std::string& value) { write_file(zone_path(zone), value); }

    // The record just written, split into its time stamp and the rest; the
    // stamp must be the local time of a second within the call.
    std::string record_without_stamp()
    {
        // The stamp's clock, gettimeofday: time() reads the kernel's coarse
        // clock, which may still show the second before (seen under load).
        const auto wall_seconds = [] {
            timeval now{};
            gettimeofday(&now, nullptr);
            return now.tv_sec;
        };
        time_t before = wall_seconds();
        log_cycle_record();
        time_t after = wall_seconds();
        std::string log = root.read(RUN_LOG_PATH);  // flushed by the record itself
        EXPECT_GE(log.size(), 18u);
        if (log.size() < 18)
            return log;
        std::string stamp = log.substr(0, 18);
        bool matches = false;
        for (time_t t = before; t <= after; t++) {
            tm local{};
            localtime_r(&t, &local);
            char expected[32];
            strftime(expected, sizeof expected, "%Y%m%d-%H:%M:%S ", &local);
            matches = matches || stamp == expected;
        }
        EXPECT_TRUE(matches) << stamp;
        return log.substr(18);
    }

    std::string expected_head() const
    {
        return std::string("-- Test Cycle#    7, settings (") + pwr_status() + ", " + cpu_status_line(0) +
               ", memsize=56, cycles=7, errcnt=2";
    }

    DeviceRoot root;
};

// Before any readout the zone entries still hold 0.
TEST_F(CycleRecord, BeforeAnyReadingListsSixteenZeroZones)
{
    device_reset();
    ASSERT_TRUE(std::all_of(zone_temps().begin(), zone_temps().end(), [](int32_t t) { return t == 0; }));
    std::string zones;
    for (int i = 0; i < 16; i++)
        zones += ", ts" + std::to_string(i) + "=0";
    EXPECT_EQ(record_without_stamp(), expected_head() + zones + ")\n");
}

TEST_F(CycleRecord, ListsZonesUpToTheFirstWithoutAReading)
{
    struct Case {
        int zones_present;  // zones 0 .. n-1 have a reading
        int gap_after;      // a missing zone here hides the ones after it, -1 for none
    };
    const Case cases[] = {{16, -1}, {0, -1}, {5, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zones_present);
        std::string zones;
        for (int i = 0; i < 16; i++)
            unlink(zone_path(i).c_str());
        for (int i = 0; i < c.zones_present; i++) {
            if (i == c.gap_after)
                continue;
            set_zone(i, std::to_string((30 + i) * 1000) + "\n");  // millidegrees
        }
        int listed = c.gap_after >= 0 ? c.gap_after : c.zones_present;
        for (int i = 0; i < listed; i++)
            zones += ", ts" + std::to_string(i) + "=" + std::to_string(30 + i);
        thermal_readout();
        write_file(root.at(RUN_LOG_PATH), "");
        log_close();
        ASSERT_EQ(log_open(), 0);
        EXPECT_EQ(record_without_stamp(), expected_head() + zones + ")\n");
    }
}

TEST_F(CycleRecord, AppendsOneFlushedLinePerRecordAndNothingWithTheLogClosed)
{
    log_cycle_record();
    test_status().cycle = 12345;
    log_cycle_record();
    std::string log = root.read(RUN_LOG_PATH);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    EXPECT_NE(log.find("-- Test Cycle#12345, settings ("), std::string::npos);
    EXPECT_NE(log.find("cycles=12345, errcnt=2"), std::string::npos);

    log_close();
    log_cycle_record();
    EXPECT_EQ(root.read(RUN_LOG_PATH), log);
}

// The cache partition fills up after cycle 0 and is freed before cycle 20:
// the record of cycle 10 fits only in part, and cycle 20's record must
// still begin a line of its own.
TEST_F(CycleRecord, RecordTornByAFullCacheIsNotGluedToTheNext)
{
    if (!private_mount_refusal().empty())
        GTEST_SKIP() << private_mount_refusal();
    constexpr int ROOM_LEFT = 40;  // bytes the log's last page still has once the cache is full
    TempDir out;
    const std::string saved_log = out.at("log");
    const std::string cache = root.at("/cache");
    const std::string log_path = root.at(RUN_LOG_PATH);
    ChildResult child = with_small_cache(root, saved_log, [&] {
        log_close();  // the one the fixture opened below the tmpfs
        if (log_open() != 0)
            return 1;
        test_status().cycle = 0;
        log_cycle_record();
        // An earlier run's line, so long that the log's last page keeps
        // only ROOM_LEFT bytes free.
        struct stat st {};
        stat(log_path.c_str(), &st);
        size_t used = static_cast<size_t>(st.st_size) % CACHE_PAGE_BYTES;
        size_t pad = (CACHE_PAGE_BYTES - ROOM_LEFT - used + CACHE_PAGE_BYTES) % CACHE_PAGE_BYTES;
        std::string line = std::string(pad - 1, '=') + "\n";
        int fd = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (pad < 2 || fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return 2;
        close(fd);
        if (!fill_filesystem(cache))
            return 3;
        test_status().cycle = 10;
        log_cycle_record();
        free_filesystem(cache);
        test_status().cycle = 20;
        log_cycle_record();
        log_close();
        return 0;
    });
    ASSERT_NE(child.exit_status, SMALL_CACHE_UNAVAILABLE) << "no tmpfs in a private mount namespace";
    ASSERT_EQ(child.exit_status, 0);

    std::vector<std::string> lines;
    std::string log = read_file(saved_log);
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(log.substr(at, end - at));
    EXPECT_EQ(log.back(), '\n');
    ASSERT_EQ(lines.size(), 4u) << log;
    EXPECT_EQ(lines[0].substr(18, 31), "-- Test Cycle#    0, settings (");
    // What the page had room for of cycle 10's record stays, ended there.
    EXPECT_EQ(lines[2].size(), static_cast<size_t>(ROOM_LEFT));
    EXPECT_EQ(lines[2].substr(18), "-- Test Cycle#   10, s");
    EXPECT_EQ(lines[3].substr(18, 31), "-- Test Cycle#   20, settings (");
    EXPECT_EQ(lines[3].back(), ')');
}

}  // namespace
