// A fixture tree that stands for the device's root. stacker runs chrooted
// into it, in a private mount namespace of a forked child, so that its fixed
// paths ("/cache/stacker.log") land in the tree and any mount it makes dies
// with the child. The host's /usr and /etc are bound read-only into the tree
// so that the dynamic sanitizer build and the ARM emulator find their files.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "temp_dir.h"

class Jail {
public:
    Jail();

    // The host path of `inside`, an absolute path within the tree.
    std::string at(const std::string& inside) const;
    // Mount the tree's /cache read-only for the next runs.
    void set_cache_read_only(bool read_only) { cache_read_only_ = read_only; }
    // Cover the tree's /cache with a tmpfs that has no room left.
    void set_cache_full(bool full) { cache_full_ = full; }
    // Cover the next runs' /proc/self/fd with an empty directory, as a
    // device without /proc would have it. (The sanitizers and the emulator
    // need the rest of /proc.)
    void set_fd_links_hidden(bool hidden) { fd_links_hidden_ = hidden; }
    // The umask the next runs start with.
    void set_umask(mode_t mask) { umask_ = mask; }
    // Runs "/stacker" with `args` inside the tree.
    ChildResult run(const std::vector<std::string>& args) const;
    // Starts that run, for a test that ends it itself.
    std::unique_ptr<Child> start(const std::vector<std::string>& args) const;
    const std::string& root() const { return root_; }

private:
    TempDir dir_;
    std::string root_;
    std::vector<std::string> bound_dirs_;  // absolute host directories bound into the tree
    bool cache_read_only_ = false;
    bool cache_full_ = false;
    bool fd_links_hidden_ = false;
    mode_t umask_ = 022;
};

// Marks the calling test skipped, with the reason, where the kernel gives no
// private mount namespace (mount_namespace.h); from a fixture's SetUp it
// keeps the test's body from running.
void skip_without_jail();

// A test whose runs of stacker are jailed.
class JailedTest : public ::testing::Test {
protected:
    void SetUp() override { skip_without_jail(); }
};

// Whether the running kernel knows the filesystem type `name`.
bool filesystem_registered(const std::string& name);
