// The real stacker binary on real directories, chrooted into a fixture tree
// inside a private mount namespace (see jail.h).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "build_props.h"
#include "files.h"
#include "jail.h"
#include "open_watch.h"
#include "stacker/log_stream.h"
#include "temp_dir.h"

namespace {

// Planted before a run so that a log left alone can be told from one that was opened and emptied:
// the first still holds this line, the second does not.
constexpr const char* EARLIER_LOG = "lines of an earlier run\n";
// Compared byte for byte with standard error, so a change to the program's usage text has to be
// made here too. The options -s, -l and -k are accepted in the cases below though this text does
// not list them.
constexpr const char* USAGE = "/stacker: [-d][-r][-c|-n] [-t overlayfstype] target overlay\n";

// The usual tree: /data/base with build.prop, /data/ovl with overlay.prop.
void matching_pair(Jail& jail)
{
    write_file(jail.at("/data/base/build.prop"), BUILD_PROP);
    write_file(jail.at("/data/ovl/overlay.prop"), OVERLAY_PROP);
}

// The target is stored as given and not passed through jail.at(), so an absolute one such as
// "/data/base" resolves inside the tree once the run is chrooted. A failed ASSERT returns from
// this helper only; the calling setup goes on.
void make_link(Jail& jail, const std::string& target, const std::string& link)
{
    ASSERT_EQ(symlink(target.c_str(), jail.at(link).c_str()), 0);
}

// A node with the numbers of the memory devices (1, minor): 3 null, 5 zero.
void make_device(Jail& jail, const std::string& path, unsigned minor)
{
    make_dirs(jail.at(path.substr(0, path.rfind('/'))));
    ASSERT_EQ(mknod(jail.at(path).c_str(), S_IFCHR | 0666, makedev(1, minor)), 0);
}

// Puts a FIFO where a regular file was. The file must already exist, and it has to be unlinked
// first because mkfifo fails on a name that is taken. Opening a FIFO that has no writer blocks a
// plain reader, which is what the cases using this provoke.
void replace_with_fifo(Jail& jail, const std::string& path)
{
    ASSERT_EQ(unlink(jail.at(path).c_str()), 0);
    ASSERT_EQ(mkfifo(jail.at(path).c_str(), 0644), 0);
}

struct ProcessCase {
    const char* name;
    std::function<void(Jail&)> setup;
    std::vector<std::string> args;
    int status;
    std::string err;                   // standard error, whole
    const char* log;                   // "/cache/stacker.log" afterwards; null: left as the earlier run wrote it
    const char* mount_type = nullptr;  // the run reaches the kernel with this type
    const char* watched = nullptr;     // a node in the tree that the run must not open
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ProcessCase.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

// Gives each row a fresh jail with an earlier log already in /cache. The row's own setup runs
// later, in the test body, and can build on that state.
class StackerProcess : public ::testing::TestWithParam<ProcessCase> {
protected:
    void SetUp() override
    {
        skip_without_jail();
        // Needed by the rows whose log is null: they expect exactly this text afterwards, which
        // proves that the run did not touch the log.
        write_file(jail_.at("/cache/stacker.log"), EARLIER_LOG);
    }
    void TearDown() override
    {
        // Every mount of the run lived in the child's namespace.
        EXPECT_EQ(read_file("/proc/self/mountinfo").find(jail_.root()), std::string::npos);
    }
    Jail jail_;
};

TEST_P(StackerProcess, ExitStatusAndMessages)
{
    const ProcessCase& c = GetParam();
    if (c.mount_type != nullptr && filesystem_registered(c.mount_type))
        GTEST_SKIP() << "this kernel registers " << c.mount_type;
    c.setup(jail_);
    std::optional<OpenWatch> watch;
    if (c.watched != nullptr) {
        watch.emplace(jail_.at(c.watched));
        ASSERT_TRUE(watch->watching()) << c.watched;
    }
    ChildResult r = jail_.run(c.args);
    if (watch) {
        EXPECT_FALSE(watch->opened()) << c.watched;
    }
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(jail_.at("/cache/stacker.log")), c.log != nullptr ? c.log : EARLIER_LOG);
}

// clang-format off
const ProcessCase PROCESS_CASES[] = {
    {"NoArguments", [](Jail&) {}, {}, 1, USAGE, nullptr},
    {"OnlyDashR", [](Jail&) {}, {"-r"}, 1, USAGE, nullptr},
    {"DashTLast", matching_pair, {"-t"}, 1, USAGE, nullptr},
    {"DebugThenUsage", [](Jail&) {}, {"-d", "/data/base"}, 1, USAGE, ""},
    {"MissingBase", matching_pair, {"/data/none", "/data/ovl"}, 1, "Unable to stat /data/none\n", nullptr},
    {"BaseIsAFile",
     [](Jail& j) {
         matching_pair(j);
         write_file(j.at("/data/file"), "x");
     },
     {"/data/file", "/data/ovl"}, 1, "base /data/file is not a directory\n", nullptr},
    {"BaseIsALink",
     [](Jail& j) {
         matching_pair(j);
         make_link(j, "/data/base", "/data/link");
     },
     {"-d", "/data/link", "/data/ovl"}, 1, "", "base /data/link path contains synmlinks\n"},
    {"BaseBelowALink",
     [](Jail& j) {
         matching_pair(j);
         make_link(j, "data", "/sys");
     },
     {"-d", "/sys/base", "/data/ovl"}, 1, "", "base /sys/base path contains synmlinks\n"},
    {"BaseEndsInSlashAfterALink",
     [](Jail& j) {
         matching_pair(j);
         make_link(j, "base", "/data/link");
     },
     {"-d", "/data/link/", "/data/ovl"}, 1, "", "base /data/link/ path contains synmlinks\n"},
    {"MissingOverlay", matching_pair, {"/data/base", "/data/none"}, 1, "Unable to stat /data/none\n", nullptr},
    {"OverlayIsAFile",
     [](Jail& j) {
         matching_pair(j);
         write_file(j.at("/data/file"), "x");
     },
     {"/data/base", "/data/file"}, 1, "overlay /data/file is not a directory\n", nullptr},
    {"OverlayIsALink",
     [](Jail& j) {
         matching_pair(j);
         make_link(j, "ovl", "/data/link");
     },
     {"/data/base", "/data/link"}, 1, "overlay /data/link path contains synmlinks\n", nullptr},
    {"OverlayHoldsOnlyLostAndFound",
     [](Jail& j) {
         write_file(j.at("/data/base/build.prop"), BUILD_PROP);
         make_dirs(j.at("/data/ovl/lost+found"));
     },
     {"-d", "/data/base", "/data/ovl"}, 1, "", "compatibility check says 1\n"},
    {"IgnoreMeFile",
     [](Jail& j) {
         matching_pair(j);
         write_file(j.at("/data/ovl/IGNORE_ME"), "");
     },
     {"-d", "/data/base", "/data/ovl"}, 1, "", "compatibility check says 1\n"},
    {"IgnoreMeDirectory",
     [](Jail& j) {
         matching_pair(j);
         make_dirs(j.at("/data/ovl/IGNORE_ME"));
     },
     {"-d", "/data/base", "/data/ovl"}, 1, "", "compatibility check says 1\n"},
    {"NoOverlayProps",
     [](Jail& j) {
         write_file(j.at("/data/base/build.prop"), BUILD_PROP);
         write_file(j.at("/data/ovl/etc/hosts"), "127.0.0.1 localhost\n");
     },
     {"-d", "/data/base", "/data/ovl"}, 1, "", "no overlay props\ncompatibility check says -1\n"},
    {"NoCheckMountsWithoutOverlayProps",
     [](Jail& j) {
         make_dirs(j.at("/data/base"));
         write_file(j.at("/data/ovl/etc/hosts"), "127.0.0.1 localhost\n");
     },
     {"-d", "-n", "/data/base", "/data/ovl"}, 255, "", "Mount returns: -1\n", "overlayfs"},
    {"CompatibleOverlayReachesTheKernel", matching_pair, {"-d", "/data/base", "/data/ovl"}, 255, "",
     "declare compatibility! ...\ncompatibility check says 0\nMount returns: -1\n", "overlayfs"},
    {"AufsReachesTheKernel", matching_pair, {"-d", "-t", "aufs", "/data/base", "/data/ovl"}, 255, "",
     "declare compatibility! ...\ncompatibility check says 0\nMount returns: -1\n", "aufs"},
    {"FailedMountWithoutDebugSaysNothing", matching_pair, {"-r", "/data/base", "/data/ovl"}, 255, "", nullptr,
     "overlayfs"},
    {"FingerprintIgnoredByDefault",
     [](Jail& j) {
         matching_pair(j);
         write_file(j.at("/data/base/build.prop"), "ro.build.fingerprint=other\n" + BUILD_PROP);
     },
     {"-d", "/data/base", "/data/ovl"}, 255, "",
     "declare compatibility! ...\ncompatibility check says 0\nMount returns: -1\n", "overlayfs"},
    {"FingerprintComparedWithDashS",
     [](Jail& j) {
         matching_pair(j);
         write_file(j.at("/data/base/build.prop"), "ro.build.fingerprint=other\n" + BUILD_PROP);
     },
     {"-d", "-s", "/data/base", "/data/ovl"}, 1, "", "compatibility check says -1\n"},
    {"DashLUndoesDashS",
     [](Jail& j) {
         matching_pair(j);
         write_file(j.at("/data/base/build.prop"), "ro.build.fingerprint=other\n" + BUILD_PROP);
     },
     {"-d", "-s", "-l", "/data/base", "/data/ovl"}, 255, "",
     "declare compatibility! ...\ncompatibility check says 0\nMount returns: -1\n", "overlayfs"},
    {"DryRun", matching_pair, {"-d", "-k", "/data/base", "/data/ovl"}, 1, "",
     "declare compatibility! ...\ncompatibility check says 0\nWe would be doing the mount\nMount returns: 1\n"},
    {"DryRunWithoutDebug", matching_pair, {"-k", "/data/base", "/data/ovl"}, 1, "We would be doing the mount\n",
     nullptr},
    {"UnknownType", matching_pair, {"-d", "-t", "ext4", "/data/base", "/data/ovl"}, 1, USAGE,
     "declare compatibility! ...\ncompatibility check says 0\nUnknown unioning filesystem type: 'ext4'\n"},
    {"CommaInBase",
     [](Jail& j) {
         write_file(j.at("/data/a,upperdir=/data/x/build.prop"), BUILD_PROP);
         write_file(j.at("/data/ovl/overlay.prop"), OVERLAY_PROP);
     },
     {"-d", "/data/a,upperdir=/data/x", "/data/ovl"}, 1, "",
     "declare compatibility! ...\ncompatibility check says 0\n"
     "base /data/a,upperdir=/data/x holds ',', which overlayfs takes as an option separator\n"},
    // Property files that are no regular files read as missing ones, at once,
    // and are never opened: no FIFO writer is let through, no device started.
    {"OverlayPropIsAFifo",
     [](Jail& j) {
         matching_pair(j);
         replace_with_fifo(j, "/data/ovl/overlay.prop");
     },
     {"-d", "/data/base", "/data/ovl"}, 1, "", "no overlay props\ncompatibility check says -1\n", nullptr,
     "/data/ovl/overlay.prop"},
    {"BuildPropIsAFifo",
     [](Jail& j) {
         matching_pair(j);
         replace_with_fifo(j, "/data/base/build.prop");
     },
     {"-d", "/data/base", "/data/ovl"}, 1, "", "no base props\ncompatibility check says -1\n", nullptr,
     "/data/base/build.prop"},
    {"OverlayPropLinksToDevZero",
     [](Jail& j) {
         matching_pair(j);
         make_device(j, "/dev/zero", 5);
         ASSERT_EQ(unlink(j.at("/data/ovl/overlay.prop").c_str()), 0);
         make_link(j, "/dev/zero", "/data/ovl/overlay.prop");
     },
     {"-d", "/data/base", "/data/ovl"}, 1, "", "no overlay props\ncompatibility check says -1\n", nullptr, "/dev/zero"},
    {"OverlayPropIsADevice",
     [](Jail& j) {
         matching_pair(j);
         ASSERT_EQ(unlink(j.at("/data/ovl/overlay.prop").c_str()), 0);
         make_device(j, "/data/ovl/overlay.prop", 3);
     },
     {"-d", "/data/base", "/data/ovl"}, 1, "", "no overlay props\ncompatibility check says -1\n", nullptr,
     "/data/ovl/overlay.prop"},
    {"BuildPropLinksToAFifo",
     [](Jail& j) {
         matching_pair(j);
         ASSERT_EQ(mkfifo(j.at("/data/fifo").c_str(), 0644), 0);
         ASSERT_EQ(unlink(j.at("/data/base/build.prop").c_str()), 0);
         make_link(j, "/data/fifo", "/data/base/build.prop");
     },
     {"-d", "/data/base", "/data/ovl"}, 1, "", "no base props\ncompatibility check says -1\n", nullptr, "/data/fifo"},
    // A link is refused whatever it leads to, a matching file included.
    {"OverlayPropLinksToAMatchingFile",
     [](Jail& j) {
         matching_pair(j);
         ASSERT_EQ(rename(j.at("/data/ovl/overlay.prop").c_str(), j.at("/data/overlay.prop").c_str()), 0);
         make_link(j, "/data/overlay.prop", "/data/ovl/overlay.prop");
     },
     {"-d", "/data/base", "/data/ovl"}, 1, "", "no overlay props\ncompatibility check says -1\n"},
    {"BuildPropLinksToAMatchingFile",
     [](Jail& j) {
         matching_pair(j);
         ASSERT_EQ(rename(j.at("/data/base/build.prop").c_str(), j.at("/data/build.prop").c_str()), 0);
         make_link(j, "../build.prop", "/data/base/build.prop");
     },
     {"-d", "/data/base", "/data/ovl"}, 1, "", "no base props\ncompatibility check says -1\n"},
    {"BranchSeparatorInAufsOverlay",
     [](Jail& j) {
         write_file(j.at("/data/base/build.prop"), BUILD_PROP);
         write_file(j.at("/data/o:/etc=rw/overlay.prop"), OVERLAY_PROP);
     },
     {"-t", "aufs", "/data/base", "/data/o:/etc=rw"}, 1,
     "overlay /data/o:/etc=rw holds ':', which aufs takes as an option separator\n", nullptr},
};
// clang-format on

std::string case_name(const ::testing::TestParamInfo<ProcessCase>& info) { return info.param.name; }

// gtest builds test names from these strings, so each must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StackerProcess, ::testing::ValuesIn(PROCESS_CASES), case_name);

// A /cache that cannot be written: the messages stay on standard error.
class StackerProcessLog : public JailedTest {};
class StackerProcessMount : public JailedTest {};

TEST_F(StackerProcessLog, UnwritableCacheFallsBackToStandardError)
{
    Jail jail;
    write_file(jail.at("/cache/stacker.log"), EARLIER_LOG);
    matching_pair(jail);
    jail.set_cache_read_only(true);
    ChildResult r = jail.run({"-d", "-k", "/data/base", "/data/ovl"});
    EXPECT_EQ(r.exit_status, 1);
    // The notice comes first, then the lines the log would have taken, in the same order. The
    // status of 1 is the dry run's own result and is not caused by the fallback.
    EXPECT_EQ(r.err, "had to fallback to stderr\ndeclare compatibility! ...\ncompatibility check says 0\n"
                     "We would be doing the mount\nMount returns: 1\n");
    EXPECT_EQ(read_file(jail.at("/cache/stacker.log")), EARLIER_LOG);
}

TEST_F(StackerProcessLog, MissingCacheFallsBackToStandardError)
{
    Jail jail;
    // rmdir takes only an empty directory, so unlike in the test above no earlier log may be
    // written first.
    ASSERT_EQ(rmdir(jail.at("/cache").c_str()), 0);
    // Only -d is given, so the run tries to open the log and then stops at the usage text. This
    // shows that the notice is written even when no log line follows.
    ChildResult r = jail.run({"-d"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, std::string("had to fallback to stderr\n") + USAGE);
}

// What a dry run with "-d" writes.
constexpr const char* DRY_RUN_LINES =
    "declare compatibility! ...\ncompatibility check says 0\nWe would be doing the mount\nMount returns: 1\n";
// Both the contents and the length of this text are compared later, to tell whether the file was
// touched.
constexpr const char* SECRET = "root-only data\n";

// Whatever is planted where the log goes is replaced by a new file of the
// run's own, never written through: the file a link or a second name leads
// to is left exactly as it was. A directory cannot be replaced: the log is
// then refused as one that cannot be opened.
struct PlantedLog {
    const char* name;
    // Called once the matching pair and /data/secret exist and while /cache has no log yet. It
    // must leave something at /cache/stacker.log, since symlink, link and mkfifo would fail on a
    // name already taken.
    void (*plant)(Jail& jail);
    bool replaced;  // the log path is the run's new log afterwards
};

const PlantedLog PLANTED_LOGS[] = {
    {"LinkToARootOnlyFile", [](Jail& j) { ASSERT_EQ(symlink("/data/secret", j.at("/cache/stacker.log").c_str()), 0); },
     true},
    {"DanglingLink",
     [](Jail& j) {
         // Removing the target first leaves the link pointing at nothing. A run that opened the
         // log through it would create /data/secret, which the test would then find with the wrong
         // contents.
         ASSERT_EQ(unlink(j.at("/data/secret").c_str()), 0);
         ASSERT_EQ(symlink("/data/secret", j.at("/cache/stacker.log").c_str()), 0);
     },
     true},
    {"HardLinkToARootOnlyFile",
     [](Jail& j) { ASSERT_EQ(link(j.at("/data/secret").c_str(), j.at("/cache/stacker.log").c_str()), 0); }, true},
    {"FifoWithoutAReader", [](Jail& j) { ASSERT_EQ(mkfifo(j.at("/cache/stacker.log").c_str(), 0644), 0); }, true},
    {"Directory", [](Jail& j) { make_dirs(j.at("/cache/stacker.log")); }, false},
};

void PrintTo(const PlantedLog& c, std::ostream* os) { *os << c.name; }

// Lists the entries in the order readdir gives them, unsorted. A directory that cannot be opened
// yields an empty list, which still fails a comparison with an expected name.
std::vector<std::string> names_in(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

class PlantedLogTest : public ::testing::TestWithParam<PlantedLog> {
protected:
    void SetUp() override { skip_without_jail(); }
};

// Plants the obstacle, does a dry run with -d, then looks at three things in turn: what now stands
// at the log path, whether the root-only file is unchanged, and which names /cache holds.
TEST_P(PlantedLogTest, IsReplacedNeverWrittenThrough)
{
    const PlantedLog& c = GetParam();
    Jail jail;
    matching_pair(jail);
    write_file(jail.at("/data/secret"), SECRET);
    ASSERT_EQ(chmod(jail.at("/data/secret").c_str(), 0600), 0);
    c.plant(jail);
    ChildResult r = jail.run({"-d", "-k", "/data/base", "/data/ovl"});
    // Opening a FIFO for writing blocks until a reader appears, so a run that opened the planted
    // one in the plain way would hang and show up here.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    struct stat st;
    // lstat looks at the name itself. With stat, a link left in place would be followed and pass
    // for a regular file.
    ASSERT_EQ(lstat(jail.at("/cache/stacker.log").c_str(), &st), 0);
    if (c.replaced) {
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // If the second name for the root-only file were still in place, the count would be 2.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(read_file(jail.at("/cache/stacker.log")), DRY_RUN_LINES);
    } else {
        EXPECT_EQ(r.err, std::string("had to fallback to stderr\n") + DRY_RUN_LINES);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    // In the DanglingLink case the file is rightly missing and these checks are passed over. If
    // the run had created it, stat would succeed and the comparison with SECRET would fail.
    if (stat(jail.at("/data/secret").c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(read_file(jail.at("/data/secret")), SECRET);
    }
    // No temporary name is left behind.
    EXPECT_EQ(names_in(jail.at("/cache")), std::vector<std::string>{"stacker.log"});
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedLogTest, ::testing::ValuesIn(PLANTED_LOGS),
                         [](const ::testing::TestParamInfo<PlantedLog>& info) { return info.param.name; });

// A FIFO that someone reads: nothing of the run may reach the reader.
TEST_F(StackerProcessLog, FifoWithAReaderGetsNothing)
{
    Jail jail;
    matching_pair(jail);
    std::string fifo = jail.at("/cache/stacker.log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // O_NONBLOCK lets the open return at once though no writer exists. The descriptor is held
    // through the run so that a writer would find a reader and could put its lines in the pipe.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ChildResult r = jail.run({"-d", "-k", "/data/base", "/data/ovl"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "");
    // The path now leads to the new regular file, while the descriptor still refers to the old
    // FIFO, which lives on without a name.
    EXPECT_EQ(read_file(fifo), DRY_RUN_LINES);
    char buf[256];
    // On an empty FIFO without writers read gives 0. Lines written during the run would have
    // waited in the pipe and been returned here, giving a positive count.
    EXPECT_EQ(read(reader, buf, sizeof buf), 0);  // no writer ever came
    close(reader);
}

// The log is 0644, no looser than the umask gives, and no looser than an
// earlier log that was made tighter.
TEST_F(StackerProcessLog, ModeIsNoLooserThan0644TheUmaskOrTheEarlierLog)
{
    struct Case {
        mode_t umask;
        int existing_mode;  // -1: no log before the run
        mode_t mode;
    };
    // Without an earlier log the result is 0644 less the umask bits: 0077 leaves 0600 and 0027
    // leaves 0640. With one, its mode is a further limit: 0600 stays 0600, 0666 under umask 0022
    // still ends at 0644, and 0000 stays 0000.
    const Case cases[] = {{0000, -1, 0644},   {0022, -1, 0644},   {0077, -1, 0600},  {0027, -1, 0640},
                          {0000, 0600, 0600}, {0022, 0666, 0644}, {0000, 0000, 0000}};
    for (const Case& c : cases) {
        char trace[64];
        snprintf(trace, sizeof trace, "umask %03o, earlier log mode %04o", c.umask, c.existing_mode);
        // The first nine characters are the umask part, for example "umask 022". Cutting there
        // drops the mode, which would be -1 printed in octal.
        SCOPED_TRACE(c.existing_mode < 0 ? std::string(trace, 9) + ", no earlier log" : trace);
        // A new jail for each row keeps the log and umask of one row from reaching the next.
        Jail jail;
        matching_pair(jail);
        std::string log = jail.at("/cache/stacker.log");
        if (c.existing_mode >= 0) {
            write_file(log, EARLIER_LOG);
            // chmod is not subject to the umask, so the earlier log gets exactly the mode in the
            // row, 0666 included.
            ASSERT_EQ(chmod(log.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
        }
        jail.set_umask(c.umask);
        ChildResult r = jail.run({"-d", "-k", "/data/base", "/data/ovl"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(log), DRY_RUN_LINES);
        struct stat st;
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}

// Which group the new log has: an earlier log of root's, a regular file
// with no other name, keeps its group (a log reader's); any other file at
// the path gives the new log none of its own. The mode is 0644, no looser
// than the earlier log, as above.
TEST_F(StackerProcessLog, EarlierLogOfRootKeepsItsGroup)
{
    constexpr gid_t READERS = 1234;
    struct Case {
        const char* name;
        void (*plant)(const std::string& log);
        gid_t gid;
        mode_t mode;
    };
    const Case cases[] = {
        {"root's log, group readers", [](const std::string& log) { ASSERT_EQ(chown(log.c_str(), 0, READERS), 0); },
         READERS, 0640},
        {"another user's log, group readers",
         [](const std::string& log) { ASSERT_EQ(chown(log.c_str(), 1000, READERS), 0); }, 0, 0640},
        {"root's log with a second name",
         [](const std::string& log) {
             ASSERT_EQ(chown(log.c_str(), 0, READERS), 0);
             ASSERT_EQ(link(log.c_str(), (log + ".second").c_str()), 0);
         },
         0, 0640},
        {"a link to root's file of group readers",
         [](const std::string& log) {
             ASSERT_EQ(chown(log.c_str(), 0, READERS), 0);
             ASSERT_EQ(rename(log.c_str(), (log + ".target").c_str()), 0);
             ASSERT_EQ(symlink("stacker.log.target", log.c_str()), 0);
         },
         0, 0644},
        {"no earlier log", [](const std::string& log) { ASSERT_EQ(unlink(log.c_str()), 0); }, 0, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Jail jail;
        matching_pair(jail);
        std::string log = jail.at("/cache/stacker.log");
        write_file(log, EARLIER_LOG);
        ASSERT_EQ(chmod(log.c_str(), 0660), 0);
        c.plant(log);
        ChildResult r = jail.run({"-d", "-k", "/data/base", "/data/ovl"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "");
        struct stat st;
        ASSERT_EQ(lstat(log.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(read_file(log), DRY_RUN_LINES);
    }
}

// Names that look like the run's temporary files: the next run removes
// those of runs that have ended (a SIGKILL leaves one where there is no
// O_TMPFILE), whatever they are but directories, and leaves every other
// name, and the files links lead to, alone.
TEST_F(StackerProcessLog, TemporaryNamesOfEndedRunsAreRemoved)
{
    Jail jail;
    matching_pair(jail);
    Child ended([] { return 0; });
    const pid_t dead = ended.pid();
    ended.wait();
    const std::string gone = "stacker.log." + std::to_string(dead) + ".";
    const std::string live = "stacker.log." + std::to_string(getpid()) + ".";
    struct Planted {
        std::string name;
        char kind;  // 'f' file, 'l' link to /data/secret, 'd' directory
        bool removed;
    };
    const Planted planted[] = {
        {gone + "1f2e", 'f', true},
        {gone + "0", 'l', true},
        {gone + "abc", 'd', false},
        {live + "1f2e", 'f', false},
        {"stacker.log.old", 'f', false},
        {gone + "xyz", 'f', false},
        {gone, 'f', false},
        {"stacker.log." + std::to_string(dead), 'f', false},
    };
    write_file(jail.at("/data/secret"), SECRET);
    for (const Planted& p : planted) {
        std::string path = jail.at("/cache/" + p.name);
        if (p.kind == 'f')
            write_file(path, "x");
        else if (p.kind == 'l')
            ASSERT_EQ(symlink("/data/secret", path.c_str()), 0);
        else
            make_dirs(path);
    }
    ChildResult r = jail.run({"-d", "-k", "/data/base", "/data/ovl"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(jail.at("/cache/stacker.log")), DRY_RUN_LINES);
    EXPECT_EQ(read_file(jail.at("/data/secret")), SECRET);
    for (const Planted& p : planted) {
        struct stat st;
        EXPECT_EQ(lstat(jail.at("/cache/" + p.name).c_str(), &st) != 0, p.removed) << p.name;
    }
}

// Runs killed at random moments, over and over: the log is always the
// earlier one or a run's whole log, never empty or cut, and the run's
// temporary files do not gather: no more than the one a kill may leave
// before the next run, none after a run that ends.
TEST_F(StackerProcessLog, KilledAtAnyMomentTheLogIsWholeAndNothingGathers)
{
    // The old log went empty after some 7% of such kills: 500 natively, and
    // under the emulator, where a run takes a hundred times longer, 150
    // (the odds of none of them catching it, e^-10).
    const int KILLS = programs_are_emulated() ? 150 : 500;
    Jail jail;
    matching_pair(jail);
    const std::string log = jail.at("/cache/stacker.log");
    write_file(log, EARLIER_LOG);
    const std::vector<std::string> args = {"-d", "-k", "/data/base", "/data/ovl"};
    // The kills land anywhere from the fork to a little past the end of a
    // whole run, as long as one takes on this machine.
    struct timespec before;
    struct timespec after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    ASSERT_EQ(jail.run(args).exit_status, 1);
    clock_gettime(CLOCK_MONOTONIC, &after);
    const long run_us = (after.tv_sec - before.tv_sec) * 1000000L + (after.tv_nsec - before.tv_nsec) / 1000;
    write_file(log, EARLIER_LOG);
    std::mt19937 random(20240611);
    std::uniform_int_distribution<long> moment(0, run_us + run_us / 4);
    int killed = 0;
    int cut = 0;
    int gathered = 0;
    int left = 0;
    for (int i = 0; i < KILLS; i++) {
        std::unique_ptr<Child> run = jail.start(args);
        usleep(static_cast<useconds_t>(moment(random)));
        run->kill(SIGKILL);
        ChildResult r = run->wait();
        killed += r.signal == SIGKILL;
        std::string now = read_file(log);
        cut += now != EARLIER_LOG && now != DRY_RUN_LINES;
        size_t names = names_in(jail.at("/cache")).size();
        gathered += names > 2;
        left += names == 2;
    }
    std::string tally = std::to_string(killed) + " of " + std::to_string(KILLS) + " runs killed, " +
                        std::to_string(left) + " left one temporary name";
    EXPECT_EQ(cut, 0) << "runs that left a log neither earlier nor whole; " << tally;
    EXPECT_EQ(gathered, 0) << "runs after which more than one temporary name was there; " << tally;
    EXPECT_GT(killed, 0) << tally;
    ASSERT_EQ(jail.run(args).exit_status, 1);
    EXPECT_EQ(read_file(log), DRY_RUN_LINES);
    EXPECT_EQ(names_in(jail.at("/cache")), std::vector<std::string>{"stacker.log"});
    RecordProperty("tally", tally);
    printf("%s\n", tally.c_str());
}

// A /cache with no room left: the log cannot take the run's lines, which go
// to standard error after the notice, as when the log cannot be opened.
TEST_F(StackerProcessLog, FullCacheFallsBackToStandardError)
{
    Jail jail;
    matching_pair(jail);
    jail.set_cache_full(true);
    const std::vector<std::string> runs[] = {{"-d", "-k", "/data/base", "/data/ovl"},
                                             {"-d", "-n", "-k", "/data/base", "/data/ovl"}};
    for (const std::vector<std::string>& args : runs) {
        ChildResult r = jail.run(args);
        EXPECT_EQ(r.exit_status, 1);
        // The second run has -n at this position and skips the check, so its first line is a
        // different one. In both runs no line may be lost: the one that first met the full /cache
        // has to appear after the notice too.
        const std::string lines = args[1] == "-k" ? DRY_RUN_LINES : "We would be doing the mount\nMount returns: 1\n";
        EXPECT_EQ(r.err, std::string("had to fallback to stderr\n") + lines);
        EXPECT_EQ(r.out, "");
    }
}

// The loop of an attacker who may make hard links in /cache: a second name
// for a root-only file appears at the log path and disappears again, over
// and over, while stacker runs. The file must never be touched. (The loop
// runs as root, which protected hard links do not restrict, so it stands
// for a system where they are off.)
TEST_F(StackerProcessLog, HardLinkThatComesAndGoesIsNeverWrittenThrough)
{
    // The link must appear at just the wrong moment for a write to go astray, so one run proves
    // little and many are made.
    constexpr int RUNS = 2000;
    TempDir dir;
    std::string cache = dir.at("cache");
    std::string victim = dir.at("victim");
    make_dirs(cache);
    write_file(victim, SECRET);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    // The chroot happens in a child, so this process keeps its own root and can still read the
    // file by its outer path at the end.
    ChildResult child = run_child(
        [&] {
            // chdir must follow chroot, since the working directory would otherwise stay outside
            // the new root. Status 77 tells the parent to skip, not fail, where chroot is not
            // permitted.
            if (chroot(dir.path().c_str()) != 0 || chdir("/") != 0)
                return 77;
            std::atomic<bool> stop{false};
            std::thread linker([&] {
                while (!stop.load(std::memory_order_relaxed)) {
                    // The result does not matter: the call fails whenever a log already has the
                    // name. The unlink then removes whatever is there, the run's own log included,
                    // which is why the log's contents are not checked.
                    link("/victim", "/cache/stacker.log");
                    unlink("/cache/stacker.log");
                }
            });
            int touched = 0;
            for (int i = 0; i < RUNS; i++) {
                // The log functions are called directly instead of starting the program each time,
                // and closing the stream in every round makes the next round open the path afresh.
                open_log_stream(1);
                log_printf("line of run %d\n", i);
                close_log_stream();
                struct stat st;
                if (stat("/victim", &st) != 0 || (st.st_mode & 07777) != 0600 ||
                    st.st_size != static_cast<off_t>(strlen(SECRET))) {
                    // The file is put back after a change, so that one stray write is counted once
                    // and not again in every later round.
                    touched++;
                    chmod("/victim", 0600);
                    int fd = open("/victim", O_WRONLY | O_TRUNC);
                    if (fd < 0 || write(fd, SECRET, strlen(SECRET)) < 0)
                        return 3;
                    close(fd);
                }
            }
            // The flag has to be set before the join, or the linker would loop on and the join
            // would never return.
            stop = true;
            linker.join();
            // The count goes out as text because an exit status holds only eight bits: 256 changed
            // runs would look like 0.
            printf("%d", touched);
            return 0;
        },
        120000);
    if (child.exit_status == 77)
        GTEST_SKIP() << "no chroot";
    ASSERT_EQ(child.exit_status, 0) << child.err;
    EXPECT_EQ(child.out, "0") << "runs of " << RUNS << " that changed the root-only file";
    EXPECT_EQ(read_file(victim), SECRET);
}

// Without /proc a layer others can rename is refused; layers only root can
// change are mounted by their paths, the base's the mount point, and "-d"
// says so.
TEST_F(StackerProcessMount, WithoutDescriptorLinksOnlyFixedPathsAreMounted)
{
    if (filesystem_registered("overlayfs"))
        GTEST_SKIP() << "this kernel registers overlayfs";
    struct Case {
        const char* overlay;
        int status;
        const char* log;
    };
    const Case cases[] = {
        {"/data/ovl", 255, "no /proc/self/fd: mounting on /data/base by its path\nMount returns: -1\n"},
        {"/data/open/ovl", 1, "no /proc/self/fd to name overlay /data/open/ovl by, and others can change its path\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.overlay);
        Jail jail;
        jail.set_fd_links_hidden(true);
        make_dirs(jail.at("/data/base"));
        write_file(jail.at(c.overlay) + "/etc/hosts", "127.0.0.1 localhost\n");
        ASSERT_EQ(chmod(jail.at("/data").c_str(), 0755), 0);
        make_dirs(jail.at("/data/open"));
        ASSERT_EQ(chmod(jail.at("/data/open").c_str(), 0777), 0);
        ChildResult r = jail.run({"-d", "-n", "/data/base", c.overlay});
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(jail.at("/cache/stacker.log")), c.log);
    }
}

}  // namespace
