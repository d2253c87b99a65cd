#include "ramsweep/shared/run_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_root.h"
#include "mount_namespace.h"
#include "output_capture.h"
#include "small_cache.h"

namespace {

class RunLog : public ::testing::Test {
protected:
    void TearDown() override { log_close(); }

    mode_t mode() const
    {
        struct stat st {};
        stat(root.at(RUN_LOG_PATH).c_str(), &st);
        return st.st_mode & 07777;
    }

    DeviceRoot root;
};

TEST_F(RunLog, AppendsToTheLogOfEarlierRunsAndMakesItWorldReadable)
{
    root.write(RUN_LOG_PATH, "earlier run\n");
    chmod(root.at(RUN_LOG_PATH).c_str(), 0600);

    ASSERT_EQ(log_open(), 0);
    ASSERT_NE(log_stream(), nullptr);
    EXPECT_EQ(mode(), 0644u);
    fprintf(log_stream(), "this run\n");
    log_close();

    EXPECT_EQ(log_stream(), nullptr);
    EXPECT_EQ(root.read(RUN_LOG_PATH), "earlier run\nthis run\n");
}

TEST_F(RunLog, CreatesTheFileWithMode0644WhateverTheUmask)
{
    make_dirs(root.at("/cache"));
    for (mode_t mask : {0077, 0000, 0022, 0777}) {
        SCOPED_TRACE(mask);
        unlink(root.at(RUN_LOG_PATH).c_str());
        mode_t old_mask = umask(mask);
        int rc = log_open();
        umask(old_mask);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(mode(), 0644u);
        // The shell commands the program runs must not inherit the log.
        EXPECT_EQ(fcntl(fileno(log_stream()), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        log_close();
    }
}

// What someone with write access to /cache may have left at the log's path
// for a program that runs as root: nothing of it is written or re-moded, and
// the run cannot start.
TEST_F(RunLog, RefusesAPathThatIsNotARegularFileOfItsOwn)
{
    enum class Plant { SYMLINK, DANGLING_SYMLINK, HARD_LINK, FIFO, FIFO_WITH_READER, DIRECTORY };
    struct Case {
        const char* what;
        Plant plant;
    };
    const Case cases[] = {
        {"symbolic link to a root-only file", Plant::SYMLINK},
        {"symbolic link to a file not there yet", Plant::DANGLING_SYMLINK},
        {"hard link to a root-only file", Plant::HARD_LINK},
        {"FIFO that nobody reads", Plant::FIFO},
        {"FIFO with a reader", Plant::FIFO_WITH_READER},
        {"directory", Plant::DIRECTORY},
    };
    const std::string log = root.at(RUN_LOG_PATH);
    const std::string secret = root.at("/data/misc/secret");
    const std::string not_yet = root.at("/data/misc/not-yet");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_dirs(root.at("/cache"));
        rmdir(log.c_str());
        unlink(log.c_str());
        unlink(not_yet.c_str());
        root.write("/data/misc/secret", "secret\n");
        chmod(secret.c_str(), 0600);
        int reader = -1;
        switch (c.plant) {
        case Plant::SYMLINK:
            ASSERT_EQ(symlink(secret.c_str(), log.c_str()), 0);
            break;
        case Plant::DANGLING_SYMLINK:
            ASSERT_EQ(symlink(not_yet.c_str(), log.c_str()), 0);
            break;
        case Plant::HARD_LINK:
            ASSERT_EQ(link(secret.c_str(), log.c_str()), 0);
            break;
        case Plant::FIFO:
        case Plant::FIFO_WITH_READER:
            ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
            if (c.plant == Plant::FIFO_WITH_READER)
                reader = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            break;
        case Plant::DIRECTORY:
            ASSERT_EQ(mkdir(log.c_str(), 0700), 0);
            break;
        }
        struct stat planted {};
        ASSERT_EQ(lstat(log.c_str(), &planted), 0);

        ChildResult child = run_child(
            [] {
                int rc = log_open();
                return rc == -1 && log_stream() == nullptr ? 0 : 1;
            },
            5000);

        EXPECT_FALSE(child.timed_out);
        EXPECT_EQ(child.exit_status, 0) << "the log was opened";
        EXPECT_EQ(child.out, "Fail to open log file: /cache/ramsweep.log\n");
        struct stat st {};
        ASSERT_EQ(stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(read_file(secret), "secret\n");
        EXPECT_FALSE(file_exists(not_yet));
        struct stat after {};
        ASSERT_EQ(lstat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, planted.st_mode);
        if (reader >= 0) {
            char byte;
            EXPECT_EQ(read(reader, &byte, 1), 0) << "the FIFO got log lines";
            close(reader);
        }
    }
}

// A log of another user is not the program's own: its owner can rewrite the
// records the report reads. Someone who may write to /cache puts such a file
// at the log's path under a single name, either at rest or by linking it
// there and dropping its other name, back and forth, so that the open meets
// it with one link. Nothing is ever appended to it or re-moded.
TEST_F(RunLog, NeverTakesAFileOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    constexpr uid_t OTHER_USER = 10061;
    constexpr int RACED_OPENS = 2000;
    struct Case {
        const char* what;
        mode_t mode;
        const char* content;
        bool raced;  // false: the file lies at the log's path all along
    };
    const Case cases[] = {
        {"a log left by another user", 0600, "20261221-01:33:13 -- Test Cycle#    0\n", false},
        {"a victim of another user linked in and out", 0600, "victim's secret\n", true},
        {"the attacker's own file linked in and out", 0666, "", true},
    };
    const std::string log = root.at(RUN_LOG_PATH);
    const std::string bait = root.at("/cache/bait");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(log.c_str());
        unlink(bait.c_str());
        root.write("/cache/bait", c.content);
        ASSERT_EQ(chown(bait.c_str(), OTHER_USER, OTHER_USER), 0);
        ASSERT_EQ(chmod(bait.c_str(), c.mode), 0);
        struct stat planted {};
        ASSERT_EQ(stat(bait.c_str(), &planted), 0);
        if (!c.raced) {
            ASSERT_EQ(rename(bait.c_str(), log.c_str()), 0);
        }

        // Moves the file between its two names without ever leaving the log's
        // path empty for long; a log the program made meanwhile is removed.
        std::unique_ptr<Child> attacker;
        if (c.raced) {
            attacker = std::make_unique<Child>([&] {
                for (;;) {
                    if (link(bait.c_str(), log.c_str()) != 0) {
                        if (errno == EEXIST)
                            unlink(log.c_str());
                        continue;
                    }
                    unlink(bait.c_str());
                    link(log.c_str(), bait.c_str());
                    unlink(log.c_str());
                }
                return 0;
            });
        }
        int taken = 0;
        int refused = 0;
        const int opens = c.raced ? RACED_OPENS : 1;
        Captured got = capture_output([&] {
            for (int run = 0; run < opens; run++) {
                if (log_open() != 0) {
                    refused++;
                    continue;
                }
                struct stat st {};
                fstat(fileno(log_stream()), &st);
                if (st.st_ino == planted.st_ino)
                    taken++;
                fprintf(log_stream(), "record %d\n", run);
                log_close();
            }
        });
        attacker.reset();

        EXPECT_EQ(taken, 0) << "of " << opens << " opens (" << refused << " refused)";
        if (!c.raced) {
            EXPECT_EQ(got.out, "Fail to open log file: /cache/ramsweep.log\n");
        }
        // Whichever name it has now.
        const std::string& now = file_exists(bait) ? bait : log;
        struct stat after {};
        ASSERT_EQ(stat(now.c_str(), &after), 0);
        if (after.st_ino == planted.st_ino) {
            EXPECT_EQ(after.st_mode, planted.st_mode);
            EXPECT_EQ(after.st_uid, OTHER_USER);
            const std::string content = read_file(now);
            EXPECT_TRUE(content == c.content) << content.size() - strlen(c.content) << " bytes of records appended";
        } else {
            ADD_FAILURE() << "the file of another user is gone";
        }
    }
}

TEST_F(RunLog, SecondOpenKeepsTheOpenStream)
{
    make_dirs(root.at("/cache"));
    ASSERT_EQ(log_open(), 0);
    FILE* first = log_stream();
    int fds = open_fd_count();

    EXPECT_EQ(log_open(), 0);
    EXPECT_EQ(log_stream(), first);
    EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(RunLog, UnopenableFileIsReportedAndLeavesNoStream)
{
    // No /cache directory under the root.
    int rc = 0;
    Captured got = capture_output([&] { rc = log_open(); });

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(log_stream(), nullptr);
    EXPECT_EQ(got.out, "Fail to open log file: /cache/ramsweep.log\n");
}

TEST_F(RunLog, CloseFlushesBufferedLinesAndAllowsReopening)
{
    make_dirs(root.at("/cache"));
    ASSERT_EQ(log_open(), 0);
    fprintf(log_stream(), "buffered\n");
    EXPECT_EQ(root.read(RUN_LOG_PATH), "");  // still in the stream's buffer
    log_close();
    log_close();  // closing twice does nothing
    EXPECT_EQ(root.read(RUN_LOG_PATH), "buffered\n");

    ASSERT_EQ(log_open(), 0);
    fprintf(log_stream(), "again\n");
    log_close();
    EXPECT_EQ(root.read(RUN_LOG_PATH), "buffered\nagain\n");
}

// A line of `bytes` bytes, its line end included.
std::string line_of(size_t bytes, char fill) { return std::string(bytes - 1, fill) + "\n"; }

// Records written through the stream and flushed, on a /cache that fills
// up after the first record and is freed again: every record that reaches
// the file whole starts on a line of its own, and a record that cannot be
// written whole is lost.
TEST_F(RunLog, FullCacheLosesTheRecordsThatDoNotFitAndGluesNone)
{
    if (!private_mount_refusal().empty())
        GTEST_SKIP() << private_mount_refusal();
    enum class Op { RECORD, FREE, UNBUFFERED };
    struct Step {
        Op op;
        std::string text;  // the record
        int flushed;       // what the flush helper (or the unbuffered write) returns for it
    };
    // With this first line the log's last page keeps 40 bytes free.
    const std::string room_for_40 = line_of(CACHE_PAGE_BYTES - 40, 'a');
    const std::string no_room = line_of(CACHE_PAGE_BYTES, 'b');
    const std::string record = "20261221-01:33:13 -- Test Cycle#   10, settings (CHGR=no, B=0%,0.0C,0.0v)\n";
    const std::string torn = record.substr(0, 40);
    struct Case {
        const char* what;
        std::string first;        // written while there is room, then the cache is filled
        std::vector<Step> steps;  // then these
        std::string rest;         // the log after the first line
    };
    const Case cases[] = {
        {"a torn record is ended before the next",
         room_for_40,
         {{Op::RECORD, record, -1}, {Op::FREE, "", 0}, {Op::RECORD, "next record\n", 0}},
         torn + "\n" + "next record\n"},
        {"records while the cache stays full are lost whole",
         room_for_40,
         {{Op::RECORD, record, -1},
          {Op::RECORD, "lost\n", -1},
          {Op::RECORD, "lost too\n", -1},
          {Op::FREE, "", 0},
          {Op::RECORD, "next record\n", 0},
          {Op::RECORD, "and the one after\n", 0}},
         torn + "\n" + "next record\nand the one after\n"},
        {"a flush that wrote nothing leaves no empty line",
         no_room,
         {{Op::RECORD, "lost\n", -1}, {Op::FREE, "", 0}, {Op::RECORD, "next record\n", 0}},
         "next record\n"},
        {"the interruption line after a torn record starts on its own line",
         room_for_40,
         {{Op::RECORD, record, -1}, {Op::FREE, "", 0}, {Op::UNBUFFERED, "Ramsweep Interrupted - SIG=0xf\n\n", 0}},
         torn + "\n" + "Ramsweep Interrupted - SIG=0xf\n\n"},
    };
    const std::string cache = root.at("/cache");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir out;
        const std::string saved_log = out.at("log");
        const std::string results = out.at("flushed");
        ChildResult child = with_small_cache(root, saved_log, [&] {
            if (log_open() != 0)
                return 1;
            fputs(c.first.c_str(), log_stream());
            if (log_flush() != 0 || !fill_filesystem(cache))
                return 2;
            std::string flushed;
            for (const Step& step : c.steps) {
                switch (step.op) {
                case Op::RECORD:
                    fputs(step.text.c_str(), log_stream());
                    flushed += std::to_string(log_flush()) + " ";
                    break;
                case Op::FREE:
                    free_filesystem(cache);
                    break;
                case Op::UNBUFFERED:
                    flushed += std::to_string(log_write_unbuffered(step.text.data(), step.text.size())) + " ";
                    break;
                }
            }
            log_close();
            write_file(results, flushed);
            return 0;
        });
        ASSERT_NE(child.exit_status, SMALL_CACHE_UNAVAILABLE) << "no tmpfs in a private mount namespace";
        ASSERT_EQ(child.exit_status, 0);
        std::string expected_results;
        for (const Step& step : c.steps) {
            if (step.op != Op::FREE)
                expected_results += std::to_string(step.flushed) + " ";
        }
        EXPECT_EQ(read_file(results), expected_results);
        std::string log = read_file(saved_log);
        ASSERT_EQ(log.compare(0, c.first.size(), c.first), 0) << "the first line is not whole";
        EXPECT_EQ(log.substr(c.first.size()), c.rest);
    }
}

}  // namespace
