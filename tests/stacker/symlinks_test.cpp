/*
 * Checks count_symlinks and pin_directory against a small tree of directories and links that the
 * fixture builds afresh for every test. Expected counts come either from a table written by hand
 * or from reference_count_symlinks, which takes an lstat of each shorter path. The pinning test
 * compares inode numbers to see which directory a descriptor holds. One test changes the working
 * directory of the whole process, so it saves the old one and goes back at its end.
 */
#include "stacker/symlinks.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include <sys/stat.h>

#include "files.h"
#include "symlinks_reference.h"
#include "temp_dir.h"

namespace {

class CountSymlinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixture's own ancestors must hold no link for the counts below.
        char real[PATH_MAX];
        // On a machine where the temporary directory is itself reached through a link, that link
        // would add one to every expected count.
        ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
        root_ = real;
        make_dirs(root_ + "/real/dir");
        // Link targets are relative to the directory that holds the link: "real" is found next to
        // "link", and "dir" inside "real". "nowhere" is never created, so "dangling" can be seen
        // by lstat but not followed.
        ASSERT_EQ(symlink("real", (root_ + "/link").c_str()), 0);
        ASSERT_EQ(symlink("dir", (root_ + "/real/dirlink").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (root_ + "/dangling").c_str()), 0);
    }
    TempDir dir_;
    std::string root_;
};

TEST_F(CountSymlinks, CountsThePathAndEachAncestor)
{
    struct Case {
        const char* relative;
        int count;
    };
    // clang-format off
    const Case cases[] = {
        {"", 0},
        {"/real", 0},
        {"/real/dir", 0},
        {"/real/dir/", 0},
        {"/link", 1},
        {"/link/", 1},  // a trailing "/" resolves the link; the next round sees it
        {"/link/dir", 1},
        {"/real/dirlink", 1},
        {"/real/dirlink/", 1},
        {"/link/dirlink", 2},
        {"/link/dirlink/", 2},
        {"/dangling", 1},
        {"/missing", -1},
        {"/link/missing", -1},
    };
    // clang-format on
    for (const Case& c : cases) {
        // For "/link/dirlink" the full path is a link (1), the path cut to "/link" is another (2),
        // and the ancestors add none, so 2 is expected. A component that does not exist makes the
        // whole result -1, even below a link, as in "/link/missing".
        std::string path = root_ + c.relative;
        EXPECT_EQ(count_symlinks(path.c_str()), c.count) << path;
    }
}

// Paths an attacker might pass: the walk gives what lstat of each shorter
// path gives.
TEST_F(CountSymlinks, AgreesWithLstatOfEachAncestor)
{
    make_dirs(root_ + "/real/dir/deep");
    write_file(root_ + "/real/file", "x");
    ASSERT_EQ(symlink("file", (root_ + "/real/filelink").c_str()), 0);
    // This link names itself. An lstat of "/loop" succeeds and counts it, but "/loop/" and
    // "/loop/x" must follow it and fail, so the reference gives -1 for them.
    ASSERT_EQ(symlink("loop", (root_ + "/loop").c_str()), 0);
    // "top" leads back to the root of the tree, so a path can pass through the same link more than
    // once. "/real/top/real/top/link" counts 3: "link" and "top" twice.
    ASSERT_EQ(symlink(root_.c_str(), (root_ + "/real/top").c_str()), 0);
    ASSERT_EQ(mkfifo((root_ + "/real/fifo").c_str(), 0644), 0);
    // NAME_MAX is the longest name a component may have, so the directory can be made, while the
    // same name with one more "x" is too long for lstat.
    const std::string long_name(NAME_MAX, 'n');
    make_dirs(root_ + "/" + long_name);
    // Each "/real/.." returns to the root, so the path grows past PATH_MAX without needing a deep
    // tree.
    std::string deep = root_;
    while (deep.size() < PATH_MAX + 10)
        deep += "/real/..";
    // clang-format off
    const std::string relatives[] = {
        "/real/file", "/real/file/", "/real/file/x", "/real/filelink", "/real/filelink/", "/real/fifo",
        "/real/fifo/", "//real//dir//", "/real/./dir/.", "/real/dir/..", "/real/dir/deep/../..", "/link/..",
        "/link/../link/dir", "/real/top/real/top/link", "/real/top/real/dirlink/deep/", "/loop", "/loop/",
        "/loop/x", "/dangling/", "/dangling/x", "/" + long_name, "/" + long_name + "x", "/real/dir/" + long_name,
    };
    // clang-format on
    for (const std::string& relative : relatives) {
        std::string path = root_ + relative;
        EXPECT_EQ(count_symlinks(path.c_str()), reference_count_symlinks(path.c_str())) << path;
    }
    // PATH_MAX includes the terminating null, so PATH_MAX - 1 characters is the longest path lstat
    // accepts. That cut may fall inside a component, which is why the expected value comes from
    // the reference. A failure prints the length, as the paths are too long to read.
    for (const std::string& path : {deep, deep.substr(0, PATH_MAX - 1), std::string("/") + std::string(5000, '/')})
        EXPECT_EQ(count_symlinks(path.c_str()), reference_count_symlinks(path.c_str())) << path.size();
}

// The directory the walk pins is the one the path led to then, whatever
// takes the path's place afterwards.
TEST_F(CountSymlinks, PinsTheDirectoryThePathReached)
{
    write_file(root_ + "/real/file", "x");
    struct Case {
        const char* relative;
        int count;
        bool pinned;
    };
    // A descriptor is expected only for a directory reached with a count of 0. A regular file, a
    // link anywhere on the way, an empty path and a missing one must all leave none.
    const Case cases[] = {
        {"/real/dir", 0, true},   {"/real/dir/", 0, true}, {"/real/dir/..", 0, true},   {"", 0, false},
        {"/real/file", 0, false}, {"/link/dir", 1, false}, {"/real/dirlink", 1, false}, {"/missing", -1, false},
    };
    for (const Case& c : cases) {
        // An empty entry here means an empty path, not the root of the tree as it does in the
        // first table.
        std::string path = c.relative[0] != '\0' ? root_ + c.relative : "";
        SCOPED_TRACE(path);
        // Starting from a number that is not negative shows that pin_directory itself stores a
        // negative one when it pins nothing.
        int fd = 123456;
        EXPECT_EQ(pin_directory(path.c_str(), &fd), c.count);
        EXPECT_EQ(fd >= 0, c.pinned);
        if (fd < 0)
            continue;
        struct stat pinned, reached;
        ASSERT_EQ(fstat(fd, &pinned), 0);
        ASSERT_EQ(stat(path.c_str(), &reached), 0);
        EXPECT_EQ(pinned.st_ino, reached.st_ino);
        close(fd);
    }

    int fd = -1;
    ASSERT_EQ(pin_directory((root_ + "/real/dir").c_str(), &fd), 0);
    // A rename keeps the inode, so the descriptor must still match "aside" although "/real/dir" is
    // now a link to somewhere else.
    ASSERT_EQ(rename((root_ + "/real/dir").c_str(), (root_ + "/aside").c_str()), 0);
    ASSERT_EQ(symlink(root_.c_str(), (root_ + "/real/dir").c_str()), 0);
    struct stat pinned, aside;
    ASSERT_EQ(fstat(fd, &pinned), 0);
    ASSERT_EQ(stat((root_ + "/aside").c_str(), &aside), 0);
    EXPECT_EQ(pinned.st_ino, aside.st_ino);
    close(fd);
}

TEST_F(CountSymlinks, AbsentOrEmptyPathHasNone)
{
    EXPECT_EQ(count_symlinks(nullptr), 0);
    EXPECT_EQ(count_symlinks(""), 0);
    EXPECT_EQ(count_symlinks("/"), 0);
}

TEST_F(CountSymlinks, RelativePathStopsAtItsFirstComponent)
{
    char old[PATH_MAX];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // From inside "real", "dirlink" has no "/" and is both the first and the last component looked
    // at. In "../link/dir" only "../link" is a link, so the count is 1.
    ASSERT_EQ(chdir((root_ + "/real").c_str()), 0);
    EXPECT_EQ(count_symlinks("dirlink"), 1);
    EXPECT_EQ(count_symlinks("dir"), 0);
    EXPECT_EQ(count_symlinks("../link/dir"), 1);
    for (const char* path : {"dirlink/", "dir/../dirlink", "./dir", "..", "../..", "dir//", "../dangling/x"})
        EXPECT_EQ(count_symlinks(path), reference_count_symlinks(path)) << path;
    int fd = -1;
    EXPECT_EQ(pin_directory("dir", &fd), 0);
    EXPECT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chdir(old), 0);
}

}  // namespace
