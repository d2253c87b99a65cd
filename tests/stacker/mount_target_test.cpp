// Where stacker's mount lands, with a real union filesystem of this kernel
// mounted through the mount seam in a private mount namespace of a forked
// child, while another thread swaps the base directory for a link.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "build_props.h"
#include "child.h"
#include "files.h"
#include "stacker/mount_call.h"
#include "stacker/property_table.h"
#include "stacker/stacker_main.h"
#include "temp_dir.h"

namespace {

constexpr int RUNS = 2000;
constexpr int CHILD_TIMEOUT_MS = 120000;
constexpr const char* UNION_TYPE = "overlay";  // this kernel's name for overlayfs
constexpr const char* UNION_ONLY = "only_in_the_union";

// What the child found, sent back on its standard output.
struct RaceReport {
    char skip[160];     // non-empty: the kernel did not allow the test
    bool child_failed;  // set by the parent: no report came back
    int runs;
    int mounts;         // union mounts that succeeded
    int on_link_target; // of those, the ones that covered the link's target
    int refused;        // runs that ended before the mount
    long swaps;
};

// The fixture, in a directory whose own path holds no link:
//   base/   the real base directory (build.prop), swapped with...
//   swap    a link to "other"
//   other/  the link's target, with the same build.prop
//   ovl/    the overlay (overlay.prop)
//   lower_a/, lower_b/  the layers of the union the seam mounts
struct RaceTree {
    std::string root;
    std::string base;
    std::string swap;
    std::string other;
    std::string overlay;
    std::string union_options;
};

RaceTree race_tree(const TempDir& dir)
{
    char real[PATH_MAX];
    if (realpath(dir.path().c_str(), real) == nullptr)
        abort();
    RaceTree t;
    t.root = real;
    t.base = t.root + "/base";
    t.swap = t.root + "/swap";
    t.other = t.root + "/other";
    t.overlay = t.root + "/ovl";
    write_file(t.base + "/build.prop", BUILD_PROP);
    write_file(t.other + "/build.prop", BUILD_PROP);
    write_file(t.overlay + "/overlay.prop", OVERLAY_PROP);
    write_file(t.root + "/lower_a/" + UNION_ONLY, "union\n");
    make_dirs(t.root + "/lower_b");
    if (symlink("other", t.swap.c_str()) != 0)
        abort();
    t.union_options = "lowerdir=" + t.root + "/lower_a:" + t.root + "/lower_b";
    return t;
}

// State of the mount seam inside the child.
const RaceTree* seam_tree = nullptr;
RaceReport* seam_report = nullptr;

// Mounts the real union where stacker aimed, notes whether it covered the
// link's target, and takes it down again. The real base cannot be renamed
// while it is a mount point of this namespace, so one of its two names
// finds it.
int union_mount(const char*, const char* target, const char*, unsigned long flags, const void*)
{
    const RaceTree& t = *seam_tree;
    if (mount(UNION_TYPE, target, UNION_TYPE, flags, t.union_options.c_str()) != 0)
        return -1;
    seam_report->mounts++;
    struct stat st;
    bool on_target = stat((t.other + "/" + UNION_ONLY).c_str(), &st) == 0;
    if (on_target)
        seam_report->on_link_target++;
    const std::string candidates[] = {t.other, t.base, t.swap};
    for (int tries = 0; tries < 1000; tries++) {
        for (const std::string& place : candidates) {
            if (umount2(place.c_str(), UMOUNT_NOFOLLOW) == 0)
                return 0;
        }
    }
    _exit(3);  // a union left in place would spoil the count of every later run
}

int run_stacker(const RaceTree& t)
{
    std::vector<std::string> words = {"stacker", t.base, t.overlay};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int status = stacker_main(static_cast<int>(words.size()), argv.data());
    free_property_tables();
    return status;
}

// In the child: a private mount namespace, then the runs against the swapper.
void race_in_child(const RaceTree& t, RaceReport& report)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        snprintf(report.skip, sizeof report.skip, "no private mount namespace: %s", strerror(errno));
        return;
    }
    std::string probe = t.root + "/lower_b";
    if (mount(UNION_TYPE, probe.c_str(), UNION_TYPE, MS_RDONLY, t.union_options.c_str()) != 0) {
        snprintf(report.skip, sizeof report.skip, "the kernel refuses an %s mount: %s", UNION_TYPE, strerror(errno));
        return;
    }
    umount2(probe.c_str(), 0);
    seam_tree = &t;
    seam_report = &report;
    set_mount_function(union_mount);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (renameat2(AT_FDCWD, t.base.c_str(), AT_FDCWD, t.swap.c_str(), RENAME_EXCHANGE) == 0)
                report.swaps++;
            // A pause now and then lets whole runs through between swaps.
            sched_yield();
        }
    });
    for (int i = 0; i < RUNS; i++) {
        report.runs++;
        if (run_stacker(t) == 1)
            report.refused++;
    }
    stop = true;
    swapper.join();
    set_mount_function(nullptr);
}

RaceReport race(const RaceTree& t)
{
    // The refusals' messages, expected, stay in the child's standard error.
    ChildResult child = run_child(
        [&] {
            RaceReport report{};
            race_in_child(t, report);
            return write(STDOUT_FILENO, &report, sizeof report) == sizeof report ? 0 : 2;
        },
        CHILD_TIMEOUT_MS);
    RaceReport report{};
    const bool complete = child.exit_status == 0 && child.out.size() == sizeof report;
    if (complete)
        memcpy(&report, child.out.data(), sizeof report);
    report.child_failed = !complete;
    return report;
}

TEST(MountTarget, SwappingTheBaseForALinkNeverMovesTheMount)
{
    TempDir dir;
    RaceTree tree = race_tree(dir);
    RaceReport r = race(tree);
    ASSERT_FALSE(r.child_failed);
    if (r.skip[0] != '\0')
        GTEST_SKIP() << r.skip;
    std::string tally = std::to_string(r.runs) + " runs, " + std::to_string(r.mounts) + " mounts, " +
                        std::to_string(r.refused) + " refused, " + std::to_string(r.swaps) + " swaps";
    EXPECT_EQ(r.on_link_target, 0) << "mounts on the link's target; " << tally;
    // Both outcomes of an honest run must have happened, or the race was not run.
    EXPECT_GT(r.mounts, 0) << tally;
    EXPECT_GT(r.swaps, 0) << tally;
    EXPECT_EQ(read_file("/proc/self/mountinfo").find(tree.root), std::string::npos);
    RecordProperty("tally", tally);
}

}  // namespace
