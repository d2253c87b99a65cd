/*
 * Tests the comparison of a base build.prop with an overlay.prop at three levels: one key, the
 * list of keys, and the full check on two directory descriptors. The fixture writes both files,
 * and the tests compare the result together with the exact log text. Property tables outlast a
 * call, so they are freed before another pair of files is loaded. The full check gives 0 for a
 * match, -1 for a mismatch and 1 when a directory rules the overlay out before any property is
 * read.
 */
#include "stacker/compatibility.h"

#include <gtest/gtest.h>

#include <string>

#include "build_props.h"
#include "files.h"
#include "output_capture.h"
#include "path_fd.h"
#include "stacker/log_stream.h"
#include "stacker/options.h"
#include "stacker/property_table.h"
#include "stacker/stacker_hooks.h"
#include "temp_dir.h"

namespace {

// Replaces the first line that starts with `key` + "=" by `line` (or drops it).
std::string with_line(std::string props, const std::string& key, const std::string& line)
{
    // The key must be present: otherwise `at` is npos and replace() throws std::out_of_range. The
    // replaced range includes the newline, so dropping a line leaves no blank one behind.
    size_t at = props.find(key + "=");
    size_t end = props.find('\n', at);
    return props.replace(at, end + 1 - at, line.empty() ? "" : line + "\n");
}

class Compatibility : public ::testing::Test {
protected:
    void SetUp() override
    {
        stacker_options() = StackerOptions{};
        set_stacker_hooks({.log = log_.stream()});
    }
    void TearDown() override
    {
        // Runs before the members are destroyed, so the log stream handed to the hooks in SetUp
        // still exists here.
        stacker_reset();
        stacker_options() = StackerOptions{};
    }
    void write_props(const std::string& build, const std::string& overlay)
    {
        write_file(base_ + "/build.prop", build);
        write_file(overlay_ + "/overlay.prop", overlay);
    }
    // The temporary descriptors stay open until the full expression ends, which is after the check
    // has returned.
    int check() { return check_compatibility(path_fd(base_).get(), path_fd(overlay_).get()); }
    void load_tables() { load_property_tables(path_fd(base_).get(), path_fd(overlay_).get()); }

    // Must be declared before base_ and overlay_, whose initializers call it.
    TempDir dir_;
    std::string base_ = dir_.at("system");
    std::string overlay_ = dir_.at("ovl");
    CaptureFile log_;  // stacker's log
};

struct CompareCase {
    const char* name;
    std::string build;
    std::string overlay;
    bool fingerprint;
    int result;
    // The whole log text expected, so an empty string also asserts that nothing was logged.
    const char* log;
};

// In these cases a missing value is named in the log, while a differing one fails silently. "First
// mismatch ends the comparison" relies on that: the build id differs and the model is missing too,
// so an empty log shows that the model was never looked up.
const CompareCase COMPARE_CASES[] = {
    {"all keys match", BUILD_PROP, OVERLAY_PROP, false, 0, ""},
    {"blanks around the overlay value", BUILD_PROP,
     with_line(OVERLAY_PROP, "ro.ovl.build.id", "ro.ovl.build.id = LMY47V \t"), false, 0, ""},
    {"overlay names the base key, not its own", BUILD_PROP,
     with_line(OVERLAY_PROP, "ro.ovl.build.id", "ro.build.id=LMY47V"), false, -1,
     "no overlay value for 'ro.ovl.build.id'\n"},
    {"base lacks a key", with_line(BUILD_PROP, "ro.product.model", ""), OVERLAY_PROP, false, -1,
     "no base value for 'ro.product.model'\n"},
    {"values differ in letter case", BUILD_PROP,
     with_line(OVERLAY_PROP, "ro.ovl.product.name", "ro.ovl.product.name=Falcon"), false, -1, ""},
    {"first mismatch ends the comparison", BUILD_PROP,
     with_line(with_line(OVERLAY_PROP, "ro.ovl.build.id", "ro.ovl.build.id=OTHER"), "ro.ovl.product.model", ""), false,
     -1, ""},
    {"base type given twice keeps the first", BUILD_PROP + "ro.build.type=eng\n", OVERLAY_PROP, false, 0, ""},
    {"fingerprints differ, not compared", with_line(BUILD_PROP, "ro.build.fingerprint", "ro.build.fingerprint=x"),
     OVERLAY_PROP, false, 0, ""},
    {"fingerprints differ, compared", with_line(BUILD_PROP, "ro.build.fingerprint", "ro.build.fingerprint=x"),
     OVERLAY_PROP, true, -1, ""},
    {"fingerprints equal, compared", BUILD_PROP, OVERLAY_PROP, true, 0, ""},
    {"overlay lacks the fingerprint", BUILD_PROP, with_line(OVERLAY_PROP, "ro.ovl.build.fingerprint", ""), true, -1,
     "no overlay value for 'ro.ovl.build.fingerprint'\n"},
    {"empty base file", "", OVERLAY_PROP, false, -1, "no base props\n"},
    {"base of comments only", "# nothing\n", "", false, -1, "no base props\n"},
    {"empty overlay file", BUILD_PROP, "", false, -1, "no overlay props\n"},
};

TEST_F(Compatibility, ComparesTheListedKeys)
{
    for (const CompareCase& c : COMPARE_CASES) {
        SCOPED_TRACE(c.name);
        // Values loaded for the case before must not take part in this one.
        free_property_tables();
        write_props(c.build, c.overlay);
        stacker_options().check_fingerprint = c.fingerprint;
        load_tables();
        EXPECT_EQ(compare_props(), c.result);
        EXPECT_EQ(log_.take(), c.log);
    }
}

TEST_F(Compatibility, MissingFilesLeaveEmptyTables)
{
    make_dirs(base_);
    make_dirs(overlay_);
    load_tables();
    EXPECT_EQ(property_tables().base.root, nullptr);
    EXPECT_EQ(property_tables().overlay.root, nullptr);
    EXPECT_EQ(compare_props(), -1);
    EXPECT_EQ(log_.take(), "no base props\n");
}

TEST_F(Compatibility, OneKey)
{
    const std::string key24 = "ro." + std::string(24, 'k');  // "ro.ovl." + 24: 31 characters
    // Both files give this key the same value, so its failure can come only from the length:
    // "ro.ovl." is 7 characters, and 7 + 25 makes 32, one more than for key24.
    const std::string key25 = "ro." + std::string(25, 'k');
    write_props("persist.x=1\n" + key24 + "=v\n" + key25 + "=v\n",
                "ro.ovl." + std::string(24, 'k') + "=v\nro.ovl." + std::string(25, 'k') + "=v\n");
    load_tables();
    struct Case {
        std::string key;
        int result;
        std::string log;
    };
    // The z keys are in neither file. With 24 letters the lookup takes place and the base value is
    // reported missing, not the overlay's, so the base is consulted first; with 26 the overlay key
    // would have 33 characters and the refusal is silent. "ro." passes the prefix test with
    // nothing after the dot, "ro" does not.
    const Case cases[] = {
        {key24, 0, ""},
        {key25, -1, ""},  // its overlay key would not fit
        {"ro." + std::string(26, 'z'), -1, ""},
        {"ro." + std::string(24, 'z'), -1, "no base value for 'ro." + std::string(24, 'z') + "'\n"},
        {"persist.x", -1, ""},  // only "ro." keys have overlay keys
        {"ro", -1, ""},
        {"ro.", -1, "no base value for 'ro.'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(compare_prop(c.key.c_str()), c.result);
        EXPECT_EQ(log_.take(), c.log);
    }
}

TEST_F(Compatibility, MatchingOverlayMayBeMounted)
{
    write_props(BUILD_PROP, OVERLAY_PROP);
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(log_.take(), "");
    free_property_tables();
    // The same match logged nothing at the default level; the message needs the raised one.
    stacker_options().debug_level = 1;
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(log_.take(), "declare compatibility! ...\n");
}

TEST_F(Compatibility, MismatchIsMinusOne)
{
    write_props(BUILD_PROP, with_line(OVERLAY_PROP, "ro.ovl.build.id", "ro.ovl.build.id=OTHER"));
    // At this level a match would be announced, so the empty log shows that a mismatch is not
    // declared compatible.
    stacker_options().debug_level = 1;
    EXPECT_EQ(check(), -1);
    EXPECT_EQ(log_.take(), "");
}

// Renaming the checked directories away and putting others at their paths
// changes nothing: every lookup goes through the descriptors.
TEST_F(Compatibility, LooksOnlyInTheDirectoriesItWasGiven)
{
    write_props(BUILD_PROP, OVERLAY_PROP);
    // Opened before the renames, so these descriptors keep referring to the original directories
    // wherever they are moved.
    UniqueFd base = path_fd(base_);
    UniqueFd overlay = path_fd(overlay_);
    ASSERT_EQ(rename(base_.c_str(), dir_.at("base_moved").c_str()), 0);
    ASSERT_EQ(rename(overlay_.c_str(), dir_.at("ovl_moved").c_str()), 0);
    // The decoys would change the answer if a path were used: the other build id would give -1 and
    // IGNORE_ME would give 1.
    write_props(with_line(BUILD_PROP, "ro.build.id", "ro.build.id=OTHER"), OVERLAY_PROP);
    write_file(overlay_ + "/IGNORE_ME", "");
    EXPECT_EQ(check_compatibility(base.get(), overlay.get()), 0);

    free_property_tables();
    make_dirs(dir_.at("empty"));
    EXPECT_EQ(check_compatibility(base.get(), path_fd(dir_.at("empty")).get()), 1);
    EXPECT_EQ(log_.take(), "");
}

TEST_F(Compatibility, DirectoryTestsRefuseBeforeReadingProperties)
{
    struct Case {
        const char* name;
        // Receives the path of an existing, empty overlay directory and turns it into the case to
        // be refused.
        void (*setup)(const std::string& overlay);
    };
    const Case cases[] = {
        {"overlay missing", [](const std::string& o) { ASSERT_EQ(rmdir(o.c_str()), 0); }},
        {"overlay empty", [](const std::string&) {}},
        {"only lost+found", [](const std::string& o) { make_dirs(o + "/lost+found"); }},
        {"IGNORE_ME file",
         [](const std::string& o) {
             write_file(o + "/overlay.prop", OVERLAY_PROP);
             write_file(o + "/IGNORE_ME", "");
         }},
        {"IGNORE_ME directory",
         [](const std::string& o) {
             write_file(o + "/overlay.prop", OVERLAY_PROP);
             make_dirs(o + "/IGNORE_ME");
         }},
        {"overlay is a file",
         [](const std::string& o) {
             ASSERT_EQ(rmdir(o.c_str()), 0);
             write_file(o, OVERLAY_PROP);
         }},
    };
    // The base is valid in every case, so the refusal must come from the overlay.
    write_file(base_ + "/build.prop", BUILD_PROP);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string overlay = dir.at("ovl");
        make_dirs(overlay);
        c.setup(overlay);
        EXPECT_EQ(check_compatibility(path_fd(base_).get(), path_fd(overlay).get()), 1);
        // A build.prop that had been read would have left a root here, so null shows that the
        // refusal came first.
        EXPECT_EQ(property_tables().base.root, nullptr);
    }
    // Both directories are now good, which leaves the -1 descriptor as the only ground for refusal
    // in the two calls below.
    make_dirs(overlay_);
    write_file(overlay_ + "/overlay.prop", OVERLAY_PROP);
    EXPECT_EQ(check_compatibility(-1, path_fd(overlay_).get()), 1);
    EXPECT_EQ(check_compatibility(path_fd(base_).get(), -1), 1);
    EXPECT_EQ(log_.take(), "");
}

}  // namespace
