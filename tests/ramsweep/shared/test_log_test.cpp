/*
 * Checks how the test log is opened, shared and closed, using the file that TEST_LOG_PATH names
 * under a DeviceRoot. The log is one stream for the whole process, so each test opens it, looks at
 * the file or at log_stream(), and must leave it closed for the next.
 */
#include "ramsweep/test_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "device_root.h"

namespace {

class TestLog : public ::testing::Test {
protected:
    // Also covers a test that stops at a failed ASSERT with the log open; after a test that closed
    // it already, this second close does nothing.
    void TearDown() override { log_close(); }

    mode_t mode() const
    {
        struct stat st{};
        stat(root.at(TEST_LOG_PATH).c_str(), &st);
        return st.st_mode & 07777;
    }

    DeviceRoot root;
};

TEST_F(TestLog, AppendsToTheLogOfEarlierRunsAndMakesItWorldReadable)
{
    root.write(TEST_LOG_PATH, "earlier run\n");
    chmod(root.at(TEST_LOG_PATH).c_str(), 0600);

    ASSERT_EQ(log_open(), 0);
    ASSERT_NE(log_stream(), nullptr);
    EXPECT_EQ(mode(), 0644u);
    fprintf(log_stream(), "this run\n");
    log_close();

    EXPECT_EQ(log_stream(), nullptr);
    EXPECT_EQ(root.read(TEST_LOG_PATH), "earlier run\nthis run\n");
}

TEST_F(TestLog, CreatesTheFileWithMode0644WhateverTheUmask)
{
    make_dirs(root.at("/cache"));
    // A file created with mode 0644 under this mask would end up 0600. The old mask is restored
    // before the first assertion, so a failure cannot leave it set.
    mode_t old_mask = umask(0077);
    int rc = log_open();
    umask(old_mask);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(mode(), 0644u);
}

TEST_F(TestLog, SecondOpenKeepsTheOpenStream)
{
    make_dirs(root.at("/cache"));
    ASSERT_EQ(log_open(), 0);
    FILE* first = log_stream();
    int fds = open_fd_count();

    EXPECT_EQ(log_open(), 0);
    EXPECT_EQ(log_stream(), first);
    EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(TestLog, UnopenableFileIsReportedAndLeavesNoStream)
{
    // No /cache directory under the root.
    testing::internal::CaptureStdout();
    int rc = log_open();
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(log_stream(), nullptr);
    EXPECT_EQ(out, "Fail to open log file: /cache/ramsweep.log\n");
}

TEST_F(TestLog, CloseFlushesBufferedLinesAndAllowsReopening)
{
    make_dirs(root.at("/cache"));
    ASSERT_EQ(log_open(), 0);
    fprintf(log_stream(), "buffered\n");
    EXPECT_EQ(root.read(TEST_LOG_PATH), "");  // still in the stream's buffer
    log_close();
    log_close();  // closing twice does nothing
    EXPECT_EQ(root.read(TEST_LOG_PATH), "buffered\n");

    ASSERT_EQ(log_open(), 0);
    fprintf(log_stream(), "again\n");
    log_close();
    EXPECT_EQ(root.read(TEST_LOG_PATH), "buffered\nagain\n");
}

}  // namespace
