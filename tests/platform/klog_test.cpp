/*
 * Checks klog's level filter, its length limit and its opening of the log by reading back a
 * fixture's log file, which has to exist before klog_init().
 */
#include "platform/klog.h"

#include <gtest/gtest.h>

#include "device_root.h"

namespace {

class Klog : public ::testing::Test {
protected:
    Klog()
    {
        root.write(KMSG_PATH, "");
        klog_init();
    }
    ~Klog() override { klog_close(); }
    DeviceRoot root;
};

TEST_F(Klog, LevelFiltersRecords)
{
    klog_write(3, "<3>default level passes errors\n");
    klog_write(6, "<6>but drops information\n");
    klog_set_level(6);
    klog_write(6, "<6>information %d\n", 6);
    klog_write(7, "<7>debug\n");
    EXPECT_EQ(root.read(KMSG_PATH), "<3>default level passes errors\n<6>information 6\n");
}

TEST_F(Klog, LongTextIsCutTo511Characters)
{
    std::string text(600, 'x');
    // The limit includes the prefix: its 3 characters and 508 of the 600 x's make 511.
    klog_write(3, "<3>%s", text.c_str());
    EXPECT_EQ(root.read(KMSG_PATH), "<3>" + std::string(508, 'x'));
}

TEST_F(Klog, InitTwiceOpensOnce)
{
    int before = open_fd_count();
    klog_init();
    EXPECT_EQ(open_fd_count(), before);
}

TEST(KlogWithoutDevice, WritesAreDropped)
{
    // This test does without the Klog fixture, whose constructor would create the log file.
    DeviceRoot root;
    klog_init();
    klog_write(3, "<3>nowhere to go\n");
    klog_close();
    EXPECT_FALSE(file_exists(root.at(KMSG_PATH)));
}

}  // namespace
