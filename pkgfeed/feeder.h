// Copies the installed-package list into the kernel's control file, once or
// after every replacement of the list.
#pragma once

#include <cstdint>
#include <span>

inline constexpr const char* PACKAGES_LIST_PATH = "/data/system/packages.list";
inline constexpr const char* KERNEL_PACKAGES_PATH = "/proc/fs/sablefs/packages";
inline constexpr unsigned RETRY_SECONDS = 3;
// The largest list copied: with its newline, 4 MiB in one write.
inline constexpr long long PACKAGES_LIST_MAX_BYTES = (4LL << 20) - 1;

// One copy of the whole list, with a newline added, in one write. Returns 0,
// or a negative system error number; a short read or write gives -EIO.
int update_package_list();

// Keeps the kernel's copy current until an error ends it; returns that
// error's negative number.
int watch_package_list();

// Walks one batch of inotify events as read; true when one of them says the
// kernel dropped the watch (IN_IGNORED).
bool watch_was_dropped(std::span<const uint8_t> events);

// The command line: 1 with -w, 0 without, -1 at an unknown option letter.
int read_options(int argc, char** argv);

// The program: options, then one copy or the watch. Returns -1 for an
// unknown option, otherwise 0 or the failed step's negative result.
int pkgfeed_main(int argc, char** argv);
