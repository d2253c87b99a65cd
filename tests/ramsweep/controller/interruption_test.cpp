// Interruption handling with real signals: the whole program in a child with
// a fixture root, and the handler's pieces alone on a thread that holds the
// standard streams' locks.
#include "ramsweep/controller/interruption.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "property_fixture.h"
#include "ramsweep/controller/slot_pool.h"
#include "ramsweep/device/device_hooks.h"
#include "ramsweep/shared/run_log.h"
#include "scripted_run.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The log of a run that began with the menu's first row.
constexpr const char* EARLIER_RUN = "Running...\n28 MB allocated in 1 slots\n";

class Interruption : public ProgramTest {
protected:
    Interruption() : ProgramTest(128) {}

    // The program idling in its menu, killed with `sig` once it waits for keys.
    RunResult signalled_run(int sig)
    {
        Script script;
        script.real_waits = true;
        ScriptedRun run(root, script);
        EXPECT_TRUE(wait_until([&] { return run.has("wait "); }, 10000));
        kill(run.pid(), sig);
        return run.finish(10000);
    }
};

TEST_F(Interruption, SigtermBeforeBootCompletionIsLoggedThenRestarts)
{
    root.write(RUN_LOG_PATH, EARLIER_RUN);
    RunResult run = signalled_run(SIGTERM);

    EXPECT_EQ(run.log, std::string(EARLIER_RUN) + "Ramsweep Interrupted - SIG=0xf\n\n");
    // The log had the message when the restart was asked for; the restart
    // returned here, so the process ends with the signal's number.
    EXPECT_THAT(run.lines("restart "), ::testing::ElementsAre(HasSubstr("interrupt_logged=1")));
    EXPECT_EQ(run.exit.exit_status, SIGTERM);
    EXPECT_THAT(run.out, EndsWith("Ramsweep Interrupted - SIG=0xf\n\n"));
}

// A run interrupted before its first status line begins the log with the
// interruption line; the next run appends to that log.
TEST_F(Interruption, ALogBegunByTheInterruptionLineIsTheNextRunsLog)
{
    RunResult first = signalled_run(SIGTERM);
    struct stat begun {};
    ASSERT_EQ(stat(root.at(RUN_LOG_PATH).c_str(), &begun), 0);
    RunResult second = signalled_run(SIGINT);

    EXPECT_EQ(second.log, "Ramsweep Interrupted - SIG=0xf\n\nRamsweep Interrupted - SIG=0x2\n\n");
    EXPECT_THAT(second.exit.err, Not(HasSubstr("not a log of ours")));
    struct stat now {};
    ASSERT_EQ(stat(root.at(RUN_LOG_PATH).c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, begun.st_ino);
}

// The log was a real file when the run opened it; by the time the signal
// comes, the path is a link to a root-only file.
TEST_F(Interruption, MessageGoesToTheOpenLogNotToALinkPlantedSince)
{
    const std::string log = root.at(RUN_LOG_PATH);
    const std::string moved = log + ".moved";
    const std::string secret = root.at("/data/misc/secret");
    root.write(RUN_LOG_PATH, EARLIER_RUN);
    root.write("/data/misc/secret", "secret\n");
    chmod(secret.c_str(), 0600);
    Script script;
    script.real_waits = true;
    ScriptedRun run(root, script);
    ASSERT_TRUE(wait_until([&] { return run.has("wait "); }, 10000));
    ASSERT_EQ(rename(log.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(secret.c_str(), log.c_str()), 0);
    kill(run.pid(), SIGTERM);
    RunResult result = run.finish(10000);

    EXPECT_EQ(result.exit.exit_status, SIGTERM);
    EXPECT_EQ(read_file(secret), "secret\n");
    struct stat st {};
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(moved), std::string(EARLIER_RUN) + "Ramsweep Interrupted - SIG=0xf\n\n");
}

TEST_F(Interruption, SigtermAfterBootCompletionEndsTheProcessTheOrdinaryWay)
{
    PropertyService properties(root.path());
    ASSERT_TRUE(properties.ok());
    properties.set("sys.boot_completed", "1");
    RunResult run = signalled_run(SIGTERM);

    EXPECT_EQ(run.exit.signal, SIGTERM);
    EXPECT_EQ(run.count("restart "), 0u);
    EXPECT_THAT(run.log, Not(HasSubstr("Interrupted")));
}

// Pieces of the program for the cases below, in the child.
int restart_marker_fd = -1;
void record_restart()
{
    // Runs on the reporter thread: a plain write, no stdio.
    const char text[] = "restarted\n";
    ssize_t ignored = write(restart_marker_fd, text, sizeof text - 1);
    (void)ignored;
}

struct LockHolder {
    const char* ready_path;
    int sig;  // the one thread that takes it
};

void* hold_stdio_locks(void* arg)
{
    const auto* holder = static_cast<const LockHolder*>(arg);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, holder->sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // A thread inside printf or fprintf holds these when the signal comes.
    flockfile(stdout);
    flockfile(log_stream());
    write_file(holder->ready_path, "ready");
    for (;;)
        pause();
}

TEST_F(Interruption, HandlerOnAThreadHoldingTheStreamLocksStillLogsAndRestarts)
{
    struct Case {
        int sig;
        bool to_the_thread;  // raised at the locking thread from inside, or sent to the process
        const char* message;
    };
    const Case cases[] = {
        {SIGTERM, false, "Ramsweep Interrupted - SIG=0xf\n"},
        {SIGINT, false, "Ramsweep Interrupted - SIG=0x2\n"},
        {SIGSEGV, true, "Ramsweep Interrupted - SIG=0xb\n"},
        {SIGABRT, true, "Ramsweep Interrupted - SIG=0x6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sig);
        write_file(root.at(RUN_LOG_PATH), "");
        TempDir dir;
        std::string ready = dir.at("ready");
        std::string marker = dir.at("restart");
        restart_marker_fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        Child child([&] {
            if (log_open() != 0)
                return 10;
            fprintf(log_stream(), "buffered, never written\n");
            set_device_hooks({.restart = record_restart});
            install_interrupt_handler();
            // Only the locking thread takes the signal sent to the process.
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, c.sig);
            pthread_sigmask(SIG_BLOCK, &term, nullptr);
            LockHolder holder{ready.c_str(), c.sig};
            pthread_t thread;
            pthread_create(&thread, nullptr, hold_stdio_locks, &holder);
            while (access(ready.c_str(), F_OK) != 0)
                usleep(1000);
            if (c.to_the_thread)
                pthread_kill(thread, c.sig);
            pthread_join(thread, nullptr);
            return 11;
        });
        close(restart_marker_fd);
        ASSERT_TRUE(wait_until([&] { return file_exists(ready); }, 10000));
        if (!c.to_the_thread)
            child.kill(c.sig);
        ChildResult result = child.wait(10000);

        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, c.sig);
        EXPECT_EQ(read_file(marker), "restarted\n");
        EXPECT_EQ(root.read(RUN_LOG_PATH), std::string(c.message) + "\n");
        EXPECT_EQ(result.out, std::string(c.message) + "\n");
    }
}

TEST_F(Interruption, HandlerIsInstalledForTheSixSignalsOnly)
{
    ChildResult result = run_child([] {
        set_device_hooks({.restart = record_restart});
        install_interrupt_handler();
        const int handled[] = {SIGINT, SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGTERM};
        for (int sig : handled) {
            struct sigaction action {};
            sigaction(sig, nullptr, &action);
            if (action.sa_handler != interrupt_handler)
                return sig;
        }
        for (int sig : {SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE}) {
            struct sigaction action {};
            sigaction(sig, nullptr, &action);
            if (action.sa_handler == interrupt_handler)
                return 100 + sig;
        }
        return 0;
    });
    EXPECT_EQ(result.exit_status, 0);
}

}  // namespace
