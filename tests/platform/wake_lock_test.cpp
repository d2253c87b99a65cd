/*
 * Runs acquire_wake_lock against a fixture root that holds both lock files, only the older one or
 * neither, and checks the return value, the error output and what the files contain afterwards.
 * Each row gets a DeviceRoot of its own, so files left by one row cannot satisfy the next.
 */
#include "platform/wake_lock.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "device_root.h"
#include "output_capture.h"

namespace {

TEST(WakeLock, WritesTheNameToTheFirstLockFileThatOpens)
{
    struct Case {
        const char* what;
        bool lock_file;      // /sys/power/wake_lock
        bool old_lock_file;  // older kernels' /sys/android_power/acquire_partial_wake_lock
        // The number of bytes written, 13 for ramsweep_mode, or a negative errno value when
        // neither file opens.
        int result;
        const char* err;
        const char* lock;  // the lock files' contents afterwards
        const char* old_lock;
    };
    const Case cases[] = {
        {"both files", true, true, 13, "", "ramsweep_mode", ""},
        {"older kernels' file", false, true, 13, "fatal error opening \"/sys/power/wake_lock\"\n", "", "ramsweep_mode"},
        {"no lock file", false, false, -ENODEV,
         "fatal error opening \"/sys/power/wake_lock\"\n"
         "fatal error opening \"/sys/android_power/acquire_partial_wake_lock\"\n",
         "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRoot root;
        if (c.lock_file)
            root.write(WAKE_LOCK_PATH, "");
        if (c.old_lock_file)
            root.write(OLD_WAKE_LOCK_PATH, "");
        int result = 0;
        Captured got = capture_output([&] { result = acquire_wake_lock(PARTIAL_WAKE_LOCK, "ramsweep_mode"); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(root.read(WAKE_LOCK_PATH), c.lock);
        // In the first row this shows that the older file stays empty once the first has taken the
        // name.
        EXPECT_EQ(root.read(OLD_WAKE_LOCK_PATH), c.old_lock);
    }
}

}  // namespace
