// Test seam: what the tests and the fuzzers replace in stacker: the mount
// call, so that they see its arguments, the log stream, and the log file's
// unnamed open, to stand for a /cache whose filesystem has no O_TMPFILE.
// As in ramsweep, one struct installed by set_stacker_hooks() (a null
// member is the program's own), read by stacker_hooks() and put back, with
// the rest of the state, by stacker_reset().
#pragma once

#include <cstdio>
#include <sys/types.h>

#include "stacker/mount_call.h"

struct StackerHooks {
    MountFunction mount = nullptr;  // null: mount(2)
    // null: the run's own stream, which only the run makes (log_stream.h)
    FILE* log = nullptr;
    // null: an O_TMPFILE open in the directory `dir` (log_file.h)
    int (*open_unnamed_log)(int dir, mode_t mode) = nullptr;
};

// Test seam: installs `hooks`.
void set_stacker_hooks(const StackerHooks& hooks);
// The hooks in use, the program's own functions where none is installed.
const StackerHooks& stacker_hooks();
// Test seam: back to the state at program start (the program's own mount
// and log, no property table loaded), for tests and fuzzers that run stacker
// many times in one process.
void stacker_reset();
