// The run log on a /cache that runs out of space: a tmpfs of a few pages
// mounted over the fixture's /cache in a private mount namespace of a
// forked child, as a small cache partition fills up on the phone.
#pragma once

#include <functional>
#include <string>

#include "child.h"
#include "device_root.h"

// tmpfs counts whole pages: 16 KiB is four of them.
inline constexpr int SMALL_CACHE_KIB = 16;
inline constexpr int CACHE_PAGE_BYTES = 4096;
// Exit status of the child when the namespace or the mount cannot be made.
inline constexpr int SMALL_CACHE_UNAVAILABLE = 125;

// Runs `body` in a forked child that sees the fixture's /cache as a fresh
// tmpfs of SMALL_CACHE_KIB; when it returns, the run log as it left it is
// copied to `saved_log` outside the mount. The child exits with body's
// result; it is killed after `timeout_ms`. The test skips first where
// private_mount_refusal() (mount_namespace.h) gives a reason.
ChildResult with_small_cache(const DeviceRoot& root, const std::string& saved_log, const std::function<int()>& body,
                             int timeout_ms = 20000);

// Fills every free page of the filesystem that holds `dir` with a file of
// its own; true when the filesystem said it was full (ENOSPC).
bool fill_filesystem(const std::string& dir);
// Removes that file again.
void free_filesystem(const std::string& dir);
