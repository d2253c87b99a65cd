// The log file of a run with "-d", "/cache/stacker.log", in the cache
// partition, which other users may write: made as a file of the run's own
// and put in the log's place only once it holds the whole run, so that the
// log is at every moment the earlier one or a whole one, whenever the run
// is killed.
#pragma once

#include <sys/types.h>

#include <cstddef>

inline constexpr const char* STACKER_LOG_DIR = "/cache";
inline constexpr const char* STACKER_LOG_NAME = "stacker.log";

// Makes the run's file: unnamed (O_TMPFILE) where the filesystem can, else
// under a temporary name of its own beside the log. Its mode is 0644, or an
// earlier log's tighter mode, narrowed by the umask; an earlier log of this
// user (root's) that has no other name lends it its group. Removes first
// the temporary names that runs which have ended left. False when the file
// cannot be made.
bool open_log_file();

// Writes `size` bytes of `lines` into the run's file and renames it over
// the log's path. False, with the earlier log as it was and the run's file
// gone, when any step fails (a full partition, a directory at the path).
bool publish_log_file(const char* lines, size_t size);

// Drops the run's file, if any is left; the earlier log stays.
void discard_log_file();

// The run's file as an O_TMPFILE file of the directory `dir`, which
// open_log_file() makes unless a test installed its own open
// (stacker_hooks.h); -1 with errno where the filesystem has none.
int open_tmpfile_log(int dir, mode_t mode);
