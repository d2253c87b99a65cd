#include "ramsweep/shared/run_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptors/unique_fd.h"
#include "device_root.h"
#include "mount_namespace.h"
#include "output_capture.h"
#include "small_cache.h"

namespace {

constexpr uid_t OTHER_USER = 10061;

// A fixture file of logs/ beside this source.
std::string fixture(const char* name)
{
    const std::string here = __FILE__;
    const std::string content = read_file(here.substr(0, here.rfind('/')) + "/logs/" + name);
    if (content.empty())
        ADD_FAILURE() << "no fixture " << name;
    return content;
}

// What the file open on `fd` holds, read from its start.
std::string descriptor_content(int fd)
{
    std::string content;
    char buf[4096];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            return content;
        content.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

// What the file behind `stream` holds, whatever its names now and however
// the stream's descriptor was opened.
std::string file_of_stream(FILE* stream)
{
    UniqueFd fd(open(("/proc/self/fd/" + std::to_string(fileno(stream))).c_str(), O_RDONLY | O_CLOEXEC));
    return fd.valid() ? descriptor_content(fd.get()) : "";
}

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

// A log that earlier runs left keeps its lines and its mode, whoever set it.
TEST_F(RunLog, AppendsToItsOwnLogAndLeavesItsMode)
{
    const std::string earlier = fixture("earlier-run.log");
    for (mode_t was : {0600, 0640, 0644}) {
        SCOPED_TRACE(was);
        root.write(RUN_LOG_PATH, earlier);
        chmod(root.at(RUN_LOG_PATH).c_str(), was);
        struct stat before {};
        ASSERT_EQ(stat(root.at(RUN_LOG_PATH).c_str(), &before), 0);

        ASSERT_EQ(log_open(), 0);
        ASSERT_NE(log_stream(), nullptr);
        struct stat opened {};
        fstat(fileno(log_stream()), &opened);
        EXPECT_EQ(opened.st_ino, before.st_ino);
        fprintf(log_stream(), "this run\n");
        log_close();

        EXPECT_EQ(log_stream(), nullptr);
        EXPECT_EQ(mode(), was);
        EXPECT_EQ(root.read(RUN_LOG_PATH), earlier + "this run\n");
    }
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

// What someone who may write /cache can leave at the log's path for a
// program that runs as root. Nothing of it is written or re-moded, whatever
// it is or whoever owns it: a new log of the program's own takes the path,
// and standard error says what was there. Only a directory cannot be
// replaced, and the run cannot start.
TEST_F(RunLog, PutsANewLogInPlaceOfWhatIsNotItsOwnLogAndLeavesThatAlone)
{
    enum class Plant {
        HARD_LINK_OWN_NAME_GONE,
        HARD_LINK,
        EMPTY,
        FIFO,
        FIFO_WITH_READER,
        SYMLINK,
        DANGLING_SYMLINK,
        DIRECTORY,
        LOG_OF_ANOTHER_USER,
    };
    struct Case {
        const char* what;
        Plant plant;
        const char* found;  // what standard error says the path held
        bool new_log;       // false: the path keeps what was planted, and there is no log
    };
    const Case cases[] = {
        {"hard link to a root-only file whose own name is gone", Plant::HARD_LINK_OWN_NAME_GONE,
         "a file that does not begin as a ramsweep log", true},
        {"hard link to a root-only file", Plant::HARD_LINK, "a file with 2 names", true},
        {"empty file, which no one can tell from a log begun by no one", Plant::EMPTY, "an empty file", true},
        {"FIFO that nobody reads", Plant::FIFO, "not a regular file", true},
        {"FIFO with a reader", Plant::FIFO_WITH_READER, "not a regular file", true},
        {"symbolic link to a root-only file", Plant::SYMLINK, "a symbolic link", true},
        {"symbolic link to a file not there yet", Plant::DANGLING_SYMLINK, "a symbolic link", true},
        {"directory", Plant::DIRECTORY, "a directory", false},
        {"log of another user", Plant::LOG_OF_ANOTHER_USER, "a file of user 10061", true},
    };
    const std::string recovery = fixture("recovery-command");
    const std::string earlier = fixture("earlier-run.log");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.plant == Plant::LOG_OF_ANOTHER_USER && geteuid() != 0) {
            printf("skipped \"%s\": needs root to give a file to another user\n", c.what);
            continue;
        }
        DeviceRoot r;
        const std::string log = r.at(RUN_LOG_PATH);
        // The root-only file behind the plant, of a kind the attack aims at.
        const std::string secret = r.at("/cache/recovery/command");
        const std::string not_yet = r.at("/cache/recovery/not-yet");
        r.write("/cache/recovery/command", recovery);
        chmod(secret.c_str(), 0600);
        // What must stay as it was, kept open to be looked at whatever
        // becomes of its names.
        std::string content = recovery;
        UniqueFd victim(open(secret.c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd reader;
        switch (c.plant) {
        case Plant::HARD_LINK_OWN_NAME_GONE:
            ASSERT_EQ(link(secret.c_str(), log.c_str()), 0);
            ASSERT_EQ(unlink(secret.c_str()), 0);
            break;
        case Plant::HARD_LINK:
            ASSERT_EQ(link(secret.c_str(), log.c_str()), 0);
            break;
        case Plant::EMPTY:
            content = "";
            r.write(RUN_LOG_PATH, content);
            chmod(log.c_str(), 0600);
            victim.reset(open(log.c_str(), O_RDONLY | O_CLOEXEC));
            break;
        case Plant::FIFO:
        case Plant::FIFO_WITH_READER:
            ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
            if (c.plant == Plant::FIFO_WITH_READER)
                reader.reset(open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            break;
        case Plant::SYMLINK:
            ASSERT_EQ(symlink(secret.c_str(), log.c_str()), 0);
            break;
        case Plant::DANGLING_SYMLINK:
            ASSERT_EQ(symlink(not_yet.c_str(), log.c_str()), 0);
            break;
        case Plant::DIRECTORY:
            ASSERT_EQ(mkdir(log.c_str(), 0700), 0);
            break;
        case Plant::LOG_OF_ANOTHER_USER:
            content = earlier;
            r.write(RUN_LOG_PATH, content);
            ASSERT_EQ(chown(log.c_str(), OTHER_USER, OTHER_USER), 0);
            chmod(log.c_str(), 0600);
            victim.reset(open(log.c_str(), O_RDONLY | O_CLOEXEC));
            break;
        }
        ASSERT_TRUE(victim.valid());
        struct stat behind {};
        ASSERT_EQ(fstat(victim.get(), &behind), 0);
        struct stat planted {};
        ASSERT_EQ(lstat(log.c_str(), &planted), 0);

        ChildResult child = run_child(
            [] {
                if (log_open() != 0)
                    return log_stream() == nullptr ? 1 : 2;
                fprintf(log_stream(), "this run\n");
                log_close();
                return 0;
            },
            5000);

        EXPECT_FALSE(child.timed_out);
        std::string told = std::string("/cache/ramsweep.log is not a log of ours (") + c.found + "): replacing it\n";
        struct stat now {};
        ASSERT_EQ(lstat(log.c_str(), &now), 0);
        if (c.new_log) {
            EXPECT_EQ(child.exit_status, 0) << "no log";
            EXPECT_EQ(child.out, "");
            ASSERT_TRUE(S_ISREG(now.st_mode)) << std::oct << now.st_mode;
            EXPECT_EQ(now.st_mode & 07777, 0644u);
            EXPECT_EQ(now.st_uid, geteuid());
            EXPECT_EQ(now.st_nlink, 1u);
            EXPECT_NE(now.st_ino, behind.st_ino);
            EXPECT_EQ(read_file(log), "this run\n");
        } else {
            EXPECT_EQ(child.exit_status, 1) << "a log was opened";
            EXPECT_EQ(child.out, "Fail to open log file: /cache/ramsweep.log\n");
            told += "Fail to replace log file: Is a directory\n";
            EXPECT_EQ(now.st_mode, planted.st_mode);
            EXPECT_EQ(now.st_ino, planted.st_ino);
        }
        EXPECT_EQ(child.err, told);
        struct stat after {};
        ASSERT_EQ(fstat(victim.get(), &after), 0);
        EXPECT_EQ(after.st_mode, behind.st_mode);
        EXPECT_EQ(after.st_uid, behind.st_uid);
        EXPECT_EQ(descriptor_content(victim.get()), content);
        EXPECT_FALSE(file_exists(not_yet));
        if (reader.valid()) {
            char byte;
            EXPECT_EQ(read(reader.get(), &byte, 1), 0) << "the FIFO got log lines";
        }
    }
}

// Moves a victim (a file of `owner` with `mode` and `content`) between its
// own name and the log's path, over and over: links it at the path, drops
// its own name, links it back, drops the path, so that an open at the path
// may meet it under one name. A victim loses both names when a new log is
// renamed over the path while that was its only name; it is checked then,
// through a descriptor kept since it was made, and a fresh one takes its
// place.
class LinkInAndOut {
public:
    struct Victim {
        uid_t owner;
        mode_t mode;
        std::string content;
    };

    LinkInAndOut(std::string victim_path, std::string log, Victim victim)
        : path_(std::move(victim_path)), log_(std::move(log)), victim_(std::move(victim))
    {
        make_victim();
        thread_ = std::thread([this] { run(); });
    }
    ~LinkInAndOut() { stop(); }

    // Ends the attack and checks the last victim.
    void stop()
    {
        if (!thread_.joinable())
            return;
        stopping_ = true;
        thread_.join();
        retire();
    }
    int victims() const { return victims_; }
    int changed() const { return changed_; }

private:
    void make_victim()
    {
        const std::string fresh = path_ + ".fresh";
        write_file(fresh, victim_.content);
        chown(fresh.c_str(), victim_.owner, victim_.owner);
        chmod(fresh.c_str(), victim_.mode);
        fd_.reset(open(fresh.c_str(), O_RDONLY | O_CLOEXEC));
        rename(fresh.c_str(), path_.c_str());
        victims_++;
    }

    void retire()
    {
        struct stat st {};
        if (fstat(fd_.get(), &st) != 0 || (st.st_mode & 07777) != victim_.mode || st.st_uid != victim_.owner ||
            descriptor_content(fd_.get()) != victim_.content)
            changed_++;
    }

    void run()
    {
        while (!stopping_) {
            struct stat st {};
            if (fstat(fd_.get(), &st) == 0 && st.st_nlink == 0) {
                retire();
                make_victim();
            }
            if (link(path_.c_str(), log_.c_str()) != 0) {
                if (errno == EEXIST)
                    unlink(log_.c_str());
                continue;
            }
            unlink(path_.c_str());
            link(log_.c_str(), path_.c_str());
            unlink(log_.c_str());
        }
    }

    const std::string path_;
    const std::string log_;
    const Victim victim_;
    UniqueFd fd_;
    int victims_ = 0;
    int changed_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The attack on a kernel that lets anyone link anyone's file
// (fs.protected_hardlinks=0): whoever may write /cache links a file at the
// log's path and drops the file's own name just before the checks, so that
// "one name, owned by the program's user" holds for it. No such file is
// ever appended to or re-moded, and every run still gets a log.
TEST_F(RunLog, NoFileLinkedInAndOutOfThePathIsTaken)
{
    constexpr int OPENS = 2000;
    struct Case {
        const char* what;
        bool of_another_user;
        mode_t mode;
        std::string content;
    };
    const Case cases[] = {
        {"a root-only file", false, 0600, fixture("recovery-command")},
        {"a root-only file begun as a status line that ran on", false, 0600, "Running... and then some\n"},
        {"a file of another user", true, 0600, "victim's secret\n"},
        {"the attacker's own empty file", true, 0666, ""},
    };
    const std::string log = root.at(RUN_LOG_PATH);
    const std::string victim = root.at("/cache/recovery/command");
    make_dirs(root.at("/cache/recovery"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.of_another_user && geteuid() != 0) {
            printf("skipped \"%s\": needs root to give a file to another user\n", c.what);
            continue;
        }
        unlink(log.c_str());
        LinkInAndOut attack(victim, log, {c.of_another_user ? OTHER_USER : geteuid(), c.mode, c.content});
        int taken = 0;
        int refused = 0;
        capture_output([&] {
            for (int run = 0; run < OPENS; run++) {
                if (log_open() != 0) {
                    refused++;
                    continue;
                }
                if (!c.content.empty() && file_of_stream(log_stream()).starts_with(c.content))
                    taken++;
                fprintf(log_stream(), "record %d\n", run);
                log_close();
            }
        });
        attack.stop();

        EXPECT_EQ(attack.changed(), 0) << "of " << attack.victims() << " victims; " << taken << " of " << OPENS
                                       << " opens took one";
        EXPECT_EQ(taken, 0) << "of " << OPENS << " opens";
        EXPECT_EQ(refused, 0) << "of " << OPENS << " opens";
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
    fprintf(log_stream(), "Running...\n");
    EXPECT_EQ(root.read(RUN_LOG_PATH), "");  // still in the stream's buffer
    log_close();
    log_close();  // closing twice does nothing
    EXPECT_EQ(root.read(RUN_LOG_PATH), "Running...\n");

    ASSERT_EQ(log_open(), 0);
    fprintf(log_stream(), "again\n");
    log_close();
    EXPECT_EQ(root.read(RUN_LOG_PATH), "Running...\nagain\n");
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
