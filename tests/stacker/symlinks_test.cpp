#include "stacker/symlinks.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "files.h"
#include "temp_dir.h"

namespace {

class CountSymlinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixture's own ancestors must hold no link for the counts below.
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
        root_ = real;
        make_dirs(root_ + "/real/dir");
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
    for (const Case& c : cases) {
        std::string path = root_ + c.relative;
        EXPECT_EQ(count_symlinks(path.c_str()), c.count) << path;
    }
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
    ASSERT_EQ(chdir((root_ + "/real").c_str()), 0);
    EXPECT_EQ(count_symlinks("dirlink"), 1);
    EXPECT_EQ(count_symlinks("dir"), 0);
    EXPECT_EQ(count_symlinks("../link/dir"), 1);
    ASSERT_EQ(chdir(old), 0);
}

}  // namespace
