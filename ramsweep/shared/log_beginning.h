// What a test log begins with, which is how the run log tells its own file
// from one planted at its path. A run writes first one of its status lines
// (the menu action or the start that began it) or, interrupted before any,
// the interruption line; a log begun by a slot pass alone has the banner
// first. The writers format these lines from the formats below.
#pragma once

#include <cstddef>
#include <string_view>

// The status lines, as the status ring keeps them: the first
// STATUS_LINE_CHARS characters of the formatted text.
inline constexpr size_t STATUS_LINE_CHARS = 30;
inline constexpr const char* STATUS_RUNNING = "Running...";
inline constexpr const char* STATUS_ALLOCATED = "%d MB allocated in %d slots";
inline constexpr const char* STATUS_ADDED = "%s: %d slots";  // the RAM information, the slot count
inline constexpr const char* STATUS_REMOVED = "Removed: %d slots";

// Written whole, then an empty line.
inline constexpr const char* INTERRUPTED_LINE = "Ramsweep Interrupted - SIG=0x%x";

// How much of a file's start the check reads: more than any first line.
inline constexpr size_t LOG_HEAD_BYTES = 64;

// Whether `head`, the first bytes of a file, begins with a whole line that
// a log begins with.
bool begins_as_a_log(std::string_view head);
