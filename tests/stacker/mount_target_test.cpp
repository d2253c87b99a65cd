// What stacker's mount puts together while another thread swaps a component
// of the base or the overlay path for a link (renameat2 RENAME_EXCHANGE),
// in a private mount namespace of a forked child. The mount seam mounts this
// kernel's own overlay filesystem from the layers the option text names,
// resolved as the kernel resolves them, at the target stacker gave; each
// union is then looked at for the files that only the checked directories
// hold, and where it sits.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "build_props.h"
#include "child.h"
#include "files.h"
#include "mount_namespace.h"
#include "stacker/property_table.h"
#include "stacker/stacker_hooks.h"
#include "stacker/stacker_main.h"
#include "temp_dir.h"

namespace {

constexpr int RUNS = 2000;
constexpr int CHILD_TIMEOUT_MS = 400000;
constexpr const char* KERNEL_OVERLAY = "overlay";  // this kernel's union filesystem
// Files that only one directory of the fixture holds.
constexpr const char* CHECKED_BASE = "checked_base";
constexpr const char* CHECKED_OVERLAY = "checked_overlay";
constexpr const char* DECOY_BASE = "decoy_base";
constexpr const char* DECOY_OVERLAY = "decoy_overlay";

// What the child found, sent back on its standard output.
struct RaceReport {
    char skip[160];      // non-empty: the kernel did not allow the test
    bool child_failed;   // set by the parent: no report came back
    char child_end[96];  // set by the parent: how the child ended, when it failed
    int runs;
    int refused;            // runs that ended before the mount
    int mounts;             // union mounts that succeeded
    int bad_options;        // mounts whose option text the seam could not read
    int unchecked_base;     // unions whose lower layer is not the checked base
    int unchecked_overlay;  // unions whose upper layer is not the checked overlay
    int off_target;         // unions not mounted on the checked base
    long swaps;
};

// The fixture, in a directory whose own path holds no link and which
// anyone may write, as a directory an attacker can rename in:
//   base/, ovl/           a matching base and overlay
//   bp/base/, op/ovl/     the same, one level down
//   base_decoy/, bp_decoy/base/      bases with the same build.prop
//   ovl_decoy/, op_decoy/ovl/        overlays that declare another build
//   base_swap, bp_swap, ovl_swap, op_swap   links to the decoys
struct RaceTree {
    std::string root;
    struct stat base_dirs[2];  // the checked bases: base/ and bp/base/
};

void make_base(const std::string& dir, const char* marker)
{
    write_file(dir + "/build.prop", BUILD_PROP);
    write_file(dir + "/" + marker, "");
}

void make_overlay(const std::string& dir, const char* marker, const std::string& props)
{
    write_file(dir + "/overlay.prop", props);
    write_file(dir + "/" + marker, "");
}

RaceTree race_tree(const TempDir& dir)
{
    char real[PATH_MAX];
    if (realpath(dir.path().c_str(), real) == nullptr)
        abort();
    RaceTree t;
    t.root = real;
    const std::string& r = t.root;
    std::string mismatched = OVERLAY_PROP;
    mismatched.replace(mismatched.find("LMY47V"), 6, "LMY48B");
    make_base(r + "/base", CHECKED_BASE);
    make_base(r + "/bp/base", CHECKED_BASE);
    make_base(r + "/base_decoy", DECOY_BASE);
    make_base(r + "/bp_decoy/base", DECOY_BASE);
    make_overlay(r + "/ovl", CHECKED_OVERLAY, OVERLAY_PROP);
    make_overlay(r + "/op/ovl", CHECKED_OVERLAY, OVERLAY_PROP);
    make_overlay(r + "/ovl_decoy", DECOY_OVERLAY, mismatched);
    make_overlay(r + "/op_decoy/ovl", DECOY_OVERLAY, mismatched);
    for (const char* name : {"base", "bp", "ovl", "op"}) {
        std::string target = std::string(name) + "_decoy";
        if (symlink(target.c_str(), (r + "/" + name + "_swap").c_str()) != 0)
            abort();
    }
    if (chmod(r.c_str(), 0777) != 0 || stat((r + "/base").c_str(), &t.base_dirs[0]) != 0 ||
        stat((r + "/bp/base").c_str(), &t.base_dirs[1]) != 0)
        abort();
    return t;
}

// One race: the union type, the two paths under the fixture, and the name
// that trades places with its link.
struct SwapCase {
    const char* name;
    const char* type;
    const char* base;
    const char* overlay;
    const char* swapped;
};

const SwapCase SWAP_CASES[] = {
    {"OverlayfsBase", "overlayfs", "base", "ovl", "base"},
    {"OverlayfsBaseParent", "overlayfs", "bp/base", "ovl", "bp"},
    {"OverlayfsOverlay", "overlayfs", "base", "ovl", "ovl"},
    {"OverlayfsOverlayParent", "overlayfs", "base", "op/ovl", "op"},
    {"AufsBase", "aufs", "base", "ovl", "base"},
    {"AufsBaseParent", "aufs", "bp/base", "ovl", "bp"},
    {"AufsOverlay", "aufs", "base", "ovl", "ovl"},
    {"AufsOverlayParent", "aufs", "base", "op/ovl", "op"},
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

// State of the mount seam inside the child.
const RaceTree* seam_tree = nullptr;
RaceReport* seam_report = nullptr;
std::mutex swap_lock;  // held by the swapper around each exchange

// The layers an option text names: (base, overlay), empty when the text is
// not one stacker writes.
bool read_layers(const std::string& type, const std::string& text, std::string& base, std::string& overlay)
{
    if (type == "overlayfs") {
        size_t comma = text.find(",upperdir=");
        if (text.rfind("lowerdir=", 0) != 0 || comma == std::string::npos)
            return false;
        base = text.substr(9, comma - 9);
        overlay = text.substr(comma + 10);
        return true;
    }
    const std::string head = "noxino,br=";
    size_t middle = text.find("=ro:");
    if (text.rfind(head, 0) != 0 || middle == std::string::npos || text.size() < middle + 7 ||
        text.compare(text.size() - 3, 3, "=ro") != 0)
        return false;
    overlay = text.substr(head.size(), middle - head.size());
    base = text.substr(middle + 4, text.size() - 3 - middle - 4);
    return true;
}

// Where the one union of the fixture is mounted, from mountinfo.
std::string union_mount_point(const std::string& root)
{
    std::istringstream info(read_file("/proc/self/mountinfo"));
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, mount_root, point;
        fields >> id >> parent >> device >> mount_root >> point;
        size_t dash = line.find(" - ");
        if (dash != std::string::npos &&
            line.compare(dash + 3, strlen(KERNEL_OVERLAY) + 1, std::string(KERNEL_OVERLAY) + " ") == 0 &&
            point.rfind(root + "/", 0) == 0)
            return point;
    }
    return "";
}

bool holds(const std::string& dir, const char* name)
{
    struct stat st;
    return lstat((dir + "/" + name).c_str(), &st) == 0;
}

// Mounts the kernel's overlay from the layers the text names, as the phone's
// union would take them, then, with the swapper held, looks at the union
// and where it sits, and takes it down again.
int union_mount(const char*, const char* target, const char* type, unsigned long flags, const void* data)
{
    const RaceTree& t = *seam_tree;
    RaceReport& report = *seam_report;
    std::string base;
    std::string overlay;
    if (!read_layers(type, static_cast<const char*>(data), base, overlay)) {
        report.bad_options++;
        errno = EINVAL;
        return -1;
    }
    std::string options = "lowerdir=" + overlay + ":" + base;
    if (mount(KERNEL_OVERLAY, target, KERNEL_OVERLAY, flags, options.c_str()) != 0)
        return -1;
    report.mounts++;
    std::lock_guard<std::mutex> held(swap_lock);
    std::string point = union_mount_point(t.root);
    if (point.empty())
        _exit(3);  // a mount that cannot be found cannot be counted
    if (!holds(point, CHECKED_BASE) || holds(point, DECOY_BASE))
        report.unchecked_base++;
    if (!holds(point, CHECKED_OVERLAY) || holds(point, DECOY_OVERLAY))
        report.unchecked_overlay++;
    if (umount2(point.c_str(), UMOUNT_NOFOLLOW) != 0)
        _exit(4);  // a union left in place would spoil the count of every later run
    struct stat under;
    bool on_base = false;
    if (stat(point.c_str(), &under) == 0) {
        for (const struct stat& checked : t.base_dirs)
            on_base = on_base || (under.st_dev == checked.st_dev && under.st_ino == checked.st_ino);
    }
    if (!on_base)
        report.off_target++;
    return 0;
}

int run_stacker(const RaceTree& t, const SwapCase& c)
{
    std::vector<std::string> words = {"stacker", "-t", c.type, t.root + "/" + c.base, t.root + "/" + c.overlay};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int status = stacker_main(static_cast<int>(words.size()), argv.data());
    free_property_tables();
    return status;
}

// In the child: a private mount namespace, then the runs against the swapper.
void race_in_child(const RaceTree& t, const SwapCase& c, RaceReport& report)
{
    const char* step = nullptr;
    if (enter_private_mount_namespace(&step) != 0) {
        snprintf(report.skip, sizeof report.skip, "no private mount namespace: %s: %s", step, strerror(errno));
        return;
    }
    std::string probe = t.root + "/base_decoy";
    std::string probe_options = "lowerdir=" + t.root + "/ovl_decoy:" + probe;
    if (mount(KERNEL_OVERLAY, probe.c_str(), KERNEL_OVERLAY, MS_RDONLY, probe_options.c_str()) != 0) {
        snprintf(report.skip, sizeof report.skip, "the kernel refuses an %s mount: %s", KERNEL_OVERLAY,
                 strerror(errno));
        return;
    }
    umount2(probe.c_str(), 0);
    seam_tree = &t;
    seam_report = &report;
    set_stacker_hooks({.mount = union_mount});

    std::string name = t.root + "/" + c.swapped;
    std::string link = name + "_swap";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        unsigned pause = 1;
        bool link_in_place = false;
        while (!stop.load(std::memory_order_relaxed)) {
            {
                std::lock_guard<std::mutex> held(swap_lock);
                if (renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
                    report.swaps++;
                    link_in_place = !link_in_place;
                }
            }
            // Pauses of varied length let whole runs through between swaps
            // as well as swaps into every step of a run; the link stays in
            // place only briefly, so that most runs get past the checks.
            pause = pause * 1103515245 + 12345;
            for (unsigned k = pause >> (link_in_place ? 30 : 26); k > 0; k--)
                sched_yield();
        }
    });
    for (int i = 0; i < RUNS; i++) {
        report.runs++;
        if (run_stacker(t, c) == 1)
            report.refused++;
    }
    stop = true;
    swapper.join();
    set_stacker_hooks({});
}

RaceReport race(const RaceTree& t, const SwapCase& c)
{
    // The refusals' messages, expected, stay in the child's standard error.
    ChildResult child = run_child(
        [&] {
            RaceReport report{};
            race_in_child(t, c, report);
            return write(STDOUT_FILENO, &report, sizeof report) == sizeof report ? 0 : 2;
        },
        CHILD_TIMEOUT_MS);
    RaceReport report{};
    const bool complete = child.exit_status == 0 && child.out.size() == sizeof report;
    if (complete)
        memcpy(&report, child.out.data(), sizeof report);
    report.child_failed = !complete;
    // Exit statuses 3 and 4: a union the child could not find or unmount.
    snprintf(report.child_end, sizeof report.child_end, "exit status %d, signal %d%s, %zu bytes of report",
             child.exit_status, child.signal, child.timed_out ? ", timed out" : "", child.out.size());
    return report;
}

class MountedUnion : public ::testing::TestWithParam<SwapCase> {};

TEST_P(MountedUnion, IsTheCheckedBaseAndOverlayWhateverIsSwapped)
{
    if (!private_mount_refusal().empty())
        GTEST_SKIP() << private_mount_refusal();
    const SwapCase& c = GetParam();
    TempDir dir;
    RaceTree tree = race_tree(dir);
    RaceReport r = race(tree, c);
    ASSERT_FALSE(r.child_failed) << r.child_end;
    if (r.skip[0] != '\0')
        GTEST_SKIP() << r.skip;
    std::string tally = std::to_string(r.runs) + " runs, " + std::to_string(r.mounts) + " mounts, " +
                        std::to_string(r.refused) + " refused, " + std::to_string(r.swaps) + " swaps";
    EXPECT_EQ(r.runs, RUNS);
    EXPECT_EQ(r.bad_options, 0) << tally;
    EXPECT_EQ(r.unchecked_base, 0) << "unions over an unchecked base; " << tally;
    EXPECT_EQ(r.unchecked_overlay, 0) << "unions of an unchecked overlay; " << tally;
    EXPECT_EQ(r.off_target, 0) << "unions beside the checked base; " << tally;
    // Both outcomes of an honest run must have happened, or the race was not run.
    EXPECT_GT(r.mounts, 0) << tally;
    EXPECT_GT(r.refused, 0) << tally;
    EXPECT_EQ(read_file("/proc/self/mountinfo").find(tree.root), std::string::npos);
    RecordProperty("tally", tally);
    printf("%s: %s; %d unchecked base, %d unchecked overlay, %d off target\n", c.name, tally.c_str(), r.unchecked_base,
           r.unchecked_overlay, r.off_target);
}

INSTANTIATE_TEST_SUITE_P(Swaps, MountedUnion, ::testing::ValuesIn(SWAP_CASES),
                         [](const ::testing::TestParamInfo<SwapCase>& info) { return info.param.name; });

}  // namespace
