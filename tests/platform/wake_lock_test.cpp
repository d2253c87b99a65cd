#include "platform/wake_lock.h"

#include <gtest/gtest.h>

#include "device_root.h"
#include "output_capture.h"

namespace {

TEST(WakeLock, WritesTheNameToTheLockFile)
{
    DeviceRoot root;
    root.write(WAKE_LOCK_PATH, "");
    root.write(OLD_WAKE_LOCK_PATH, "");
    int written = 0;
    Captured got = capture_output([&] { written = acquire_wake_lock(PARTIAL_WAKE_LOCK, "ramsweep_mode"); });
    EXPECT_EQ(written, 13);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(root.read(WAKE_LOCK_PATH), "ramsweep_mode");
    EXPECT_EQ(root.read(OLD_WAKE_LOCK_PATH), "");
}

TEST(WakeLock, OlderKernelsLockFile)
{
    DeviceRoot root;
    root.write(OLD_WAKE_LOCK_PATH, "");
    int written = 0;
    Captured got = capture_output([&] { written = acquire_wake_lock(PARTIAL_WAKE_LOCK, "ramsweep_mode"); });
    EXPECT_GT(written, 0);
    EXPECT_EQ(got.err, "fatal error opening \"/sys/power/wake_lock\"\n");
    EXPECT_EQ(root.read(OLD_WAKE_LOCK_PATH), "ramsweep_mode");
}

TEST(WakeLock, NoLockFileFails)
{
    DeviceRoot root;
    int written = 0;
    Captured got = capture_output([&] { written = acquire_wake_lock(PARTIAL_WAKE_LOCK, "ramsweep_mode"); });
    EXPECT_LT(written, 0);
    EXPECT_EQ(got.err,
              "fatal error opening \"/sys/power/wake_lock\"\n"
              "fatal error opening \"/sys/android_power/acquire_partial_wake_lock\"\n");
}

}  // namespace
