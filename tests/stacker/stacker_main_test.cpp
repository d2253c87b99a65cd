// The whole program in this process, with the mount system call replaced so
// that each test sees exactly what would reach the kernel.
#include "stacker/stacker_main.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build_props.h"
#include "child.h"
#include "files.h"
#include "mount_namespace.h"
#include "output_capture.h"
#include "stacker/mount_options.h"
#include "stacker/property_table.h"
#include "stacker/stacker_hooks.h"
#include "temp_dir.h"

namespace {

// One call as record_mount saw it. The strings are copies, so a test can read them after the run
// has ended.
struct MountCall {
    std::string source;
    std::string target;
    std::string type;
    unsigned long flags;
    std::string data;
    struct stat target_stat;  // what the target led to during the call
    int target_stat_result;
};

// Calls in the order they came. It outlives a test, so SetUp empties it, and a test that counts
// the calls of several runs empties it before each.
std::vector<MountCall> mount_calls;
// What record_mount returns to stacker: 0 for a mount that worked, -1 for one that failed.
int mount_result = 0;
void (*before_mount)() = nullptr;  // runs as the call reaches the kernel

// Stands in for mount(2): it records the call and mounts nothing. Source, target, type and data
// must not be null, as each is made into a std::string.
int record_mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data)
{
    // Runs ahead of the stat below, so that the stat shows where the target leads after the test's
    // change to the tree.
    if (before_mount != nullptr)
        before_mount();
    MountCall call{source, target, type, flags, static_cast<const char*>(data), {}, 0};
    // The target may be a /proc/self/fd link, which has a meaning only while stacker holds the
    // descriptor; a stat made after the run could fail or reach something else.
    call.target_stat_result = stat(target, &call.target_stat);
    mount_calls.push_back(call);
    return mount_result;
}

// Whether the target of `call` led to the directory at `path`.
bool targets(const MountCall& call, const std::string& path)
{
    struct stat st;
    // Device and inode are compared because the target's text is a descriptor link and not the
    // directory's path. A stat that failed on either side counts as no match.
    return call.target_stat_result == 0 && stat(path.c_str(), &st) == 0 && st.st_dev == call.target_stat.st_dev &&
           st.st_ino == call.target_stat.st_ino;
}

struct RunResult {
    // The value stacker_main returned, not a process's exit status, so a -1 is seen as -1 and not
    // as 255.
    int status;
    std::string err;
};

// Gives each test a base and an overlay whose properties match, and runs stacker_main on them in
// this process with record_mount in place of the system call.
class StackerMain : public ::testing::Test {
protected:
    void SetUp() override
    {
        mount_calls.clear();
        mount_result = 0;
        set_stacker_hooks({.mount = record_mount});
        write_file(base_ + "/build.prop", BUILD_PROP);
        write_file(overlay_ + "/overlay.prop", OVERLAY_PROP);
    }
    void TearDown() override
    {
        // Cleared here so that one test's change to the tree cannot run during a later test's
        // mount.
        before_mount = nullptr;
        stacker_reset();
    }
    // BASE and OVL in `words` stand for the fixture's directories.
    RunResult run(std::vector<std::string> words)
    {
        words.insert(words.begin(), "stacker");
        // Only a word that is exactly BASE or OVL is replaced. This has to come before the argv
        // pointers are taken, since assigning a longer string can move its text.
        for (std::string& w : words) {
            if (w == "BASE")
                w = base_;
            else if (w == "OVL")
                w = overlay_;
        }
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        // Loading adds to the table that is there, so properties left by an earlier run would mix
        // with those of this one.
        free_property_tables();
        int status = 0;
        Captured got = capture_output([&] { status = stacker_main(static_cast<int>(words.size()), argv.data()); });
        return {status, got.err};
    }

    // Declared first because the two paths below are built from it, and members are initialized in
    // the order of declaration.
    TempDir dir_;
    std::string base_ = dir_.at("system");
    std::string overlay_ = dir_.at("data/ovl");
};

constexpr const char* USAGE = "stacker: [-d][-r][-c|-n] [-t overlayfstype] target overlay\n";

TEST_F(StackerMain, ExitStatusOfEachCommandLine)
{
    // A command line, what the mount is to return, and what must come of it: the status, the
    // number of mount calls and the exact text on standard error.
    struct Case {
        std::vector<std::string> words;
        int mount_result;
        int status;
        size_t mounts;
        const char* err;  // null: not checked
    };
    // In "-t BASE OVL" the base is taken as the type, which leaves one path and so the usage text.
    // A failed mount gives -1 without a message from stacker, while refusals give 1. The dry run,
    // -k, also gives 1, with its own message and no mount call.
    const Case cases[] = {
        {{}, 0, 1, 0, USAGE},
        {{"BASE"}, 0, 1, 0, USAGE},
        {{"-t"}, 0, 1, 0, USAGE},
        {{"-r"}, 0, 1, 0, USAGE},
        {{"-t", "BASE", "OVL"}, 0, 1, 0, USAGE},
        {{"-x", "BASE", "OVL"}, 0, 1, 0, USAGE},
        {{"-r", "-r", "BASE", "OVL"}, 0, 1, 0, USAGE},
        {{"BASE", "OVL"}, 0, 0, 1, ""},
        {{"BASE", "OVL"}, -1, -1, 1, ""},
        {{"-r", "BASE", "OVL"}, 0, 0, 1, ""},
        {{"-r", "-c", "-l", "BASE", "OVL", "ignored"}, 0, 0, 1, ""},
        {{"-s", "BASE", "OVL"}, 0, 0, 1, ""},
        {{"-n", "BASE", "OVL"}, 0, 0, 1, ""},
        {{"-k", "BASE", "OVL"}, 0, 1, 0, "We would be doing the mount\n"},
        {{"-t", "aufs", "BASE", "OVL"}, 0, 0, 1, ""},
        {{"-t", "overlay", "BASE", "OVL"}, 0, 1, 0, nullptr},
        {{"BASE", "BASE/build.prop"}, 0, 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& w : c.words)
            line += w + " ";
        SCOPED_TRACE(line);
        // SetUp runs once for the whole table, so the record and the mount's result are set again
        // for each row.
        mount_calls.clear();
        mount_result = c.mount_result;
        RunResult r = run(c.words);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(mount_calls.size(), c.mounts);
        if (c.err != nullptr) {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

TEST_F(StackerMain, MountCallOfEachType)
{
    const char* types[] = {"overlayfs", "aufs"};
    for (const char* type : types) {
        SCOPED_TRACE(type);
        mount_calls.clear();
        RunResult r = run({"-t", type, "BASE", "OVL"});
        EXPECT_EQ(r.status, 0);
        // An ASSERT, because the next line indexes the vector.
        ASSERT_EQ(mount_calls.size(), 1u);
        const MountCall& m = mount_calls[0];
        EXPECT_EQ(m.source, "nodev");
        // The target is the descriptor link of the base the checks held.
        EXPECT_EQ(m.target.rfind("/proc/self/fd/", 0), 0u) << m.target;
        EXPECT_TRUE(targets(m, base_)) << m.target;
        EXPECT_EQ(m.type, type);
        EXPECT_EQ(m.flags, static_cast<unsigned long>(MS_RDONLY));
        // Checks the number itself besides the name: MS_RDONLY is 1 on Linux.
        EXPECT_EQ(m.flags, 1u);
    }
}

// How the option text names each layer. Inside a tree chrooted into (with
// /proc mounted or not), where the test decides who may change each path:
// a path that only root can change is named as it is, any other by the
// descriptor link of the directory that was checked, and where there is no
// such link, such a layer is refused. {base} and {ovl} in the expected
// text stand for a /proc/self/fd name that leads to the checked base or
// overlay.
struct LayerCase {
    const char* name;
    const char* type;
    const char* base;
    const char* overlay;
    bool proc;
    const char* text;               // null: refused, with status 1
    const char* refusal = nullptr;  // the refusal's message
};

const LayerCase LAYER_CASES[] = {
    {"fixed paths", "overlayfs", "/system", "/data/ovl", true, "lowerdir=/system,upperdir=/data/ovl"},
    {"fixed paths", "aufs", "/system", "/data/ovl", true, "noxino,br=/data/ovl=ro:/system=ro"},
    {"overlay in a directory anyone may write", "overlayfs", "/system", "/open/ovl", true,
     "lowerdir=/system,upperdir={ovl}"},
    {"overlay below a directory anyone may write", "aufs", "/system", "/open/deep/ovl", true,
     "noxino,br={ovl}=ro:/system=ro"},
    {"base in a group-writable directory", "aufs", "/group/system", "/data/ovl", true,
     "noxino,br=/data/ovl=ro:{base}=ro"},
    {"base in another user's directory", "overlayfs", "/other/system", "/data/ovl", true,
     "lowerdir={base},upperdir=/data/ovl"},
    {"both in a sticky directory", "overlayfs", "/sticky/system", "/sticky/ovl", true,
     "lowerdir={base},upperdir={ovl}"},
    {"the base names itself", "overlayfs", "/open/ovl", "/open/ovl", true, "lowerdir={base},upperdir={base}"},
    {"no /proc: fixed paths", "overlayfs", "/system", "/data/ovl", false, "lowerdir=/system,upperdir=/data/ovl"},
    {"no /proc: fixed paths", "aufs", "/system", "/data/ovl", false, "noxino,br=/data/ovl=ro:/system=ro"},
    {"no /proc: an overlay others can rename", "aufs", "/system", "/open/ovl", false, nullptr,
     "no /proc/self/fd to name overlay /open/ovl by, and others can change its path\n"},
    {"no /proc: a base in another user's directory", "overlayfs", "/other/system", "/data/ovl", false, nullptr,
     "no /proc/self/fd to name base /other/system by, and others can change its path\n"},
    {"no /proc: both, the base first", "overlayfs", "/other/system", "/open/ovl", false, nullptr,
     "no /proc/self/fd to name base /other/system by, and others can change its path\n"},
    {"no /proc: a sticky directory", "overlayfs", "/system", "/sticky/ovl", false, nullptr,
     "no /proc/self/fd to name overlay /sticky/ovl by, and others can change its path\n"},
};

// One run of stacker -n in a tree chrooted into.
struct TreeRun {
    std::string type;
    std::string base;
    std::string overlay;
    bool proc;
};

// The option text with every descriptor link written as the layer it leads
// to, taken while the run still holds its descriptors.
const TreeRun* tree_run = nullptr;
std::string layer_text;

int name_layers(const char*, const char*, const char*, unsigned long, const void* data)
{
    std::string text = static_cast<const char*>(data);
    struct stat base;
    struct stat overlay;
    if (stat(tree_run->base.c_str(), &base) != 0 || stat(tree_run->overlay.c_str(), &overlay) != 0)
        return -1;
    for (size_t at; (at = text.find("/proc/self/fd/")) != std::string::npos;) {
        size_t end = text.find_first_not_of("0123456789", at + 14);
        end = end == std::string::npos ? text.size() : end;
        struct stat st;
        std::string name = "{?}";
        if (stat(text.substr(at, end - at).c_str(), &st) == 0) {
            if (st.st_dev == base.st_dev && st.st_ino == base.st_ino)
                name = "{base}";
            else if (st.st_dev == overlay.st_dev && st.st_ino == overlay.st_ino)
                name = "{ovl}";
        }
        text.replace(at, end - at, name);
    }
    layer_text = text;
    return 0;
}

// In the child: the chrooted run, which ends the child with its status;
// the named text of a mount on standard output, or "skip: REASON".
int run_in_tree(const std::string& root, const TreeRun& run)
{
    const char* step = nullptr;
    if (enter_private_mount_namespace(&step) != 0) {
        printf("skip: no private mount namespace: %s: %s", step, strerror(errno));
        return 0;
    }
    if (run.proc && mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) != 0) {
        printf("skip: no /proc mount: %s", strerror(errno));
        return 0;
    }
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
        printf("skip: no chroot: %s", strerror(errno));
        return 0;
    }
    std::vector<std::string> words = {"stacker", "-n", "-t", run.type, run.base, run.overlay};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    tree_run = &run;
    set_stacker_hooks({.mount = name_layers});
    int status = stacker_main(static_cast<int>(words.size()), argv.data());
    if (status == 0)
        printf("%s", layer_text.c_str());
    return status;
}

// A tree whose directories only root can change, but where made otherwise.
void make_layer_tree(const std::string& root)
{
    make_dirs(root + "/proc");
    for (const char* sub : {"/system", "/data/ovl", "/open/ovl", "/open/deep/ovl", "/group/system", "/other/system",
                            "/sticky/system", "/sticky/ovl"})
        make_dirs(root + sub);
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(chmod((root + "/open").c_str(), 0777), 0);
    ASSERT_EQ(chmod((root + "/group").c_str(), 0775), 0);
    ASSERT_EQ(chown((root + "/other").c_str(), 65534, 65534) == 0 || errno == EPERM, true);
    ASSERT_EQ(chmod((root + "/sticky").c_str(), 01777), 0);
}

TEST(LayerNames, OnlyPathsNoOneElseCanChangeAreNamedAsTheyAre)
{
    if (!private_mount_refusal().empty())
        GTEST_SKIP() << private_mount_refusal();
    for (const LayerCase& c : LAYER_CASES) {
        SCOPED_TRACE(std::string(c.name) + ", " + c.type);
        TempDir dir;
        std::string root = dir.path();
        make_layer_tree(root);
        TreeRun run{c.type, c.base, c.overlay, c.proc};
        ChildResult r = run_child([&] { return run_in_tree(root, run); });
        if (r.out.rfind("skip: ", 0) == 0)
            GTEST_SKIP() << r.out.substr(6);
        struct stat st;
        if (stat((root + "/other").c_str(), &st) == 0 && st.st_uid != 65534)
            GTEST_SKIP() << "no chown to another user";
        if (c.text != nullptr) {
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_EQ(r.out, c.text);
        } else {
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.refusal);
        }
    }
}

// The kernel copies one page of mount data and ends it with a NUL: an
// option text of more than a page less one byte would reach the union cut
// short, naming another directory. Such a text names its layers by their
// descriptor links instead, which are short, or, where there are none, is
// refused. Root-only paths of the lengths that bring the text to either
// side of the page: an overlay made of many 200-byte names below /long.
struct LongTextCase {
    const char* type;
    long text_bytes;  // the text with the paths written out, from the page size
    bool proc;
    const char* named;  // "paths", "descriptors", or null: refused
};

// The overlay path that makes `type`'s text over /system `bytes` long.
std::string overlay_for_text(const std::string& type, long bytes)
{
    const size_t fixed = type == "aufs" ? strlen("noxino,br==ro:/system=ro") : strlen("lowerdir=/system,upperdir=");
    std::string path = "/long";
    while (path.size() + 201 < static_cast<size_t>(bytes) - fixed)
        path += "/" + std::string(200, 'd');
    path += "/" + std::string(static_cast<size_t>(bytes) - fixed - path.size() - 1, 'o');
    return path;
}

// mkdir -p one component at a time, for a path longer than the host's
// path to it may be.
void make_long_dirs(const std::string& root, const std::string& path)
{
    int dir = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (size_t at = 1; at < path.size();) {
        size_t end = path.find('/', at);
        end = end == std::string::npos ? path.size() : end;
        std::string name = path.substr(at, end - at);
        mkdirat(dir, name.c_str(), 0755);
        int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(dir);
        ASSERT_GE(next, 0) << name;
        dir = next;
        at = end + 1;
    }
    close(dir);
}

TEST(LayerNames, TextPastOnePageIsNeverMountedCut)
{
    if (!private_mount_refusal().empty())
        GTEST_SKIP() << private_mount_refusal();
    const long page = sysconf(_SC_PAGESIZE);
    const LongTextCase cases[] = {
        {"overlayfs", page - 1, true, "paths"},  {"overlayfs", page, true, "descriptors"},
        {"aufs", page - 1, true, "paths"},       {"aufs", page + 1, true, "descriptors"},
        {"overlayfs", page - 1, false, "paths"}, {"overlayfs", page, false, nullptr},
        {"aufs", page, false, nullptr},
    };
    for (const LongTextCase& c : cases) {
        std::string overlay = overlay_for_text(c.type, c.text_bytes);
        SCOPED_TRACE(std::string(c.type) + ", " + std::to_string(c.text_bytes) + " bytes, " +
                     (c.proc ? "/proc" : "no /proc"));
        ASSERT_LT(overlay.size(), size_t{PATH_MAX});
        TempDir dir;
        std::string root = dir.path();
        make_layer_tree(root);
        make_long_dirs(root, overlay);
        TreeRun run{c.type, "/system", overlay, c.proc};
        ChildResult r = run_child([&] { return run_in_tree(root, run); });
        if (r.out.rfind("skip: ", 0) == 0)
            GTEST_SKIP() << r.out.substr(6);
        std::string paths = std::string(c.type) == "aufs" ? "noxino,br=" + overlay + "=ro:/system=ro"
                                                          : "lowerdir=/system,upperdir=" + overlay;
        ASSERT_EQ(paths.size(), static_cast<size_t>(c.text_bytes));
        if (c.named == nullptr) {
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.err, "option text of " + std::to_string(c.text_bytes) +
                                 " bytes is longer than the kernel takes (" + std::to_string(page - 1) + ")\n");
            continue;
        }
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        if (std::string(c.named) == "paths") {
            EXPECT_EQ(r.out, paths);
        } else {
            EXPECT_EQ(r.out, std::string(c.type) == "aufs" ? "noxino,br={ovl}=ro:{base}=ro"
                                                           : "lowerdir={base},upperdir={ovl}");
        }
    }
}

// The base is renamed away and a link to another directory takes its path
// between the checks and the mount: the mount still goes to the directory
// that was checked.
std::string swap_base;
std::string swap_aside;
std::string swap_other;

TEST_F(StackerMain, MountGoesToTheCheckedDirectoryAfterASwap)
{
    swap_base = base_;
    swap_aside = dir_.at("aside");
    swap_other = dir_.at("other");
    // A real directory, so that a mount that followed the path again would visibly land here.
    make_dirs(swap_other);
    // before_mount is a plain function pointer, so the lambda can capture nothing and the paths
    // are passed through the globals above.
    before_mount = [] {
        if (rename(swap_base.c_str(), swap_aside.c_str()) != 0 || symlink(swap_other.c_str(), swap_base.c_str()) != 0)
            abort();
    };
    RunResult r = run({"BASE", "OVL"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(mount_calls.size(), 1u);
    // The rename keeps the inode, so the checked directory is now found under "aside".
    EXPECT_TRUE(targets(mount_calls[0], swap_aside)) << mount_calls[0].target;
    EXPECT_FALSE(targets(mount_calls[0], swap_other)) << mount_calls[0].target;
}

TEST_F(StackerMain, EveryRunClosesItsDescriptors)
{
    int before = open_fd_count();
    // The runs end at different points: after a mount, in a dry run, at an unknown type, and at an
    // overlay or base that the checks refuse. Statuses are not looked at here, only the descriptor
    // count.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{{"BASE", "OVL"},
                                                                                       {"-k", "BASE", "OVL"},
                                                                                       {"-t", "ext4", "BASE", "OVL"},
                                                                                       {"BASE", "BASE/build.prop"},
                                                                                       {"BASE", dir_.at("data")},
                                                                                       {"OVL", "BASE"}}) {
        run(words);
        EXPECT_EQ(open_fd_count(), before) << words[0] << " " << words[1];
    }
}

// Other tests in this process may have run with another type; a run without -t must not take it
// over.
TEST_F(StackerMain, DefaultTypeIsOverlayfs)
{
    RunResult r = run({"BASE", "OVL"});
    ASSERT_EQ(mount_calls.size(), 1u);
    EXPECT_EQ(mount_calls[0].type, "overlayfs");
}

TEST_F(StackerMain, UnknownTypeAfterAllChecks)
{
    RunResult r = run({"-t", "ext4", "BASE", "OVL"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Unknown unioning filesystem type: 'ext4'\n") + USAGE);
    EXPECT_TRUE(mount_calls.empty());

    // A failing check comes first and is the only message.
    r = run({"-t", "ext4", "BASE", dir_.at("none")});
    EXPECT_EQ(r.err, "Unable to stat " + dir_.at("none") + "\n");
}

// A path that holds an option separator would smuggle options into a mount
// of the system partition: refused before anything is mounted.
TEST_F(StackerMain, PathsHoldingOptionSeparators)
{
    // Empty strings choose the fixture's usual directories; a null `refused` means that the mount
    // must go through.
    struct Case {
        const char* type;
        const char* base;     // under the fixture, or "" for the usual base
        const char* overlay;  // likewise
        const char* refused;  // the refused role and its separator, or null
    };
    // Put in unchecked, "sys,upperdir=x" would end the lowerdir value and start an upperdir of its
    // own. The separators depend on the type: a colon in the base passes for overlayfs and is
    // refused for aufs, whose text sets its branches apart with it.
    const Case cases[] = {
        {"overlayfs", "sys,upperdir=x", "", "base"},
        {"overlayfs", "", "o,x", "overlay"},
        {"overlayfs", "sys:x", "o=x", nullptr},
        {"aufs", "sys,x", "", "base"},
        {"aufs", "sys:x", "", "base"},
        {"aufs", "", "o=rw", "overlay"},
        {"aufs", "", "o:x", "overlay"},
        {"aufs", "plain", "plain_overlay", nullptr},
    };
    for (const Case& c : cases) {
        std::string base = *c.base ? dir_.at(c.base) : base_;
        std::string overlay = *c.overlay ? dir_.at(c.overlay) : overlay_;
        SCOPED_TRACE(std::string(c.type) + " " + base + " " + overlay);
        // Both directories exist, so a refusal comes from the name and not from a missing path.
        // They may be empty of properties, hence the -n below.
        make_dirs(base);
        make_dirs(overlay);
        mount_calls.clear();
        RunResult r = run({"-n", "-t", c.type, base, overlay});
        if (c.refused == nullptr) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(mount_calls.size(), 1u);
            EXPECT_EQ(r.err, "");
            continue;
        }
        const std::string& path = std::string(c.refused) == "base" ? base : overlay;
        const UnionType* type = find_union_type(c.type);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(mount_calls.empty());
        // option_separator_in gives a pointer to the separator in the path, which is read here
        // directly; a row with a refused role therefore needs a path that holds one.
        EXPECT_EQ(r.err, std::string(c.refused) + " " + path + " holds '" + *option_separator_in(path.c_str(), *type) +
                             "', which " + c.type + " takes as an option separator\n");
    }
}

TEST(MountOptions, TextOfEachType)
{
    struct Case {
        const char* type;
        const char* base;
        const char* overlay;
        const char* text;
    };
    const Case cases[] = {
        {"overlayfs", "/system", "/data/ovl", "lowerdir=/system,upperdir=/data/ovl"},
        {"aufs", "/system", "/data/ovl", "noxino,br=/data/ovl=ro:/system=ro"},
        {"overlayfs", "", "", "lowerdir=,upperdir="},
    };
    for (const Case& c : cases) {
        const UnionType* type = find_union_type(c.type);
        ASSERT_NE(type, nullptr);
        // The caller owns the text and releases it with free().
        char* text = mount_options(*type, c.base, c.overlay);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        free(text);
    }
    // Type names match whole and by case.
    EXPECT_EQ(find_union_type("overlay"), nullptr);
    EXPECT_EQ(find_union_type("Aufs"), nullptr);
    EXPECT_EQ(find_union_type(""), nullptr);
}

TEST(MountOptions, LongPathsFitTheirBuffer)
{
    std::string base(4000, 'b');
    std::string overlay(3000, 'o');
    for (const char* name : {"overlayfs", "aufs"}) {
        char* text = mount_options(*find_union_type(name), base.c_str(), overlay.c_str());
        ASSERT_NE(text, nullptr);
        // The fixed parts add 19 characters for overlayfs, 9 for "lowerdir=" and 10 for
        // ",upperdir=", and 17 for aufs, 10 for "noxino,br=", 4 for "=ro:" and 3 for "=ro". With
        // these paths that makes 7019 and 7017, so a text cut short would show.
        EXPECT_EQ(strlen(text), base.size() + overlay.size() + (std::string(name) == "aufs" ? 17 : 19));
        free(text);
    }
}

}  // namespace
