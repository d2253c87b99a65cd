// Opening a file that must be a regular one, in a directory others may
// write: no link is followed and nothing else is opened, since an open of
// a device starts it (a watchdog resets the phone unless fed) and an open
// of a FIFO lets a waiting writer through.
#pragma once

// A descriptor of `name` in `dir` open for reading, or -1 when it is not a
// regular file or cannot be opened. The name is looked at with O_PATH,
// which reaches no driver, and the file is opened only once it is known to
// be regular: through its /proc/self/fd name, or, where /proc is missing,
// by its name again when no one but this user and root can change the names
// in `dir` (symlinks.h); elsewhere without /proc it cannot be opened.
int open_regular_file(int dir, const char* name);
