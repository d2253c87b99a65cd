#include "platform/wake_lock.h"

#include <gtest/gtest.h>

#include "device_root.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST(WakeLock, WritesTheNameToTheLockFile)
{
    DeviceRoot root;
    root.write(WAKE_LOCK_PATH, "");
    root.write(OLD_WAKE_LOCK_PATH, "");
    CaptureStderr();
    EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, "ramsweep_mode"), 13);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(root.read(WAKE_LOCK_PATH), "ramsweep_mode");
    EXPECT_EQ(root.read(OLD_WAKE_LOCK_PATH), "");
}

TEST(WakeLock, OlderKernelsLockFile)
{
    DeviceRoot root;
    root.write(OLD_WAKE_LOCK_PATH, "");
    CaptureStderr();
    EXPECT_GT(acquire_wake_lock(PARTIAL_WAKE_LOCK, "ramsweep_mode"), 0);
    EXPECT_EQ(GetCapturedStderr(), "fatal error opening \"/sys/power/wake_lock\"\n");
    EXPECT_EQ(root.read(OLD_WAKE_LOCK_PATH), "ramsweep_mode");
}

TEST(WakeLock, NoLockFileFails)
{
    DeviceRoot root;
    CaptureStderr();
    EXPECT_LT(acquire_wake_lock(PARTIAL_WAKE_LOCK, "ramsweep_mode"), 0);
    EXPECT_EQ(GetCapturedStderr(),
              "fatal error opening \"/sys/power/wake_lock\"\n"
              "fatal error opening \"/sys/android_power/acquire_partial_wake_lock\"\n");
}

}  // namespace
