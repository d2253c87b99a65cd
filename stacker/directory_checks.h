// The checks on the base and the overlay before the mount: each a real
// directory, reached without symbolic links, held open from then on, and
// named by a path that the union's option text can carry.
#pragma once

#include "descriptors/unique_fd.h"
#include "stacker/mount_options.h"

// A directory as the checks found it: its descriptor, and whether its path
// can still be changed by anyone but this user and root.
struct CheckedDirectory {
    UniqueFd pinned;
    bool path_fixed = false;
};

// `role` names the path in the messages: "base" or "overlay". On success
// `checked` holds the directory that was checked; -1 after the message.
int check_directory(const char* role, const char* path, CheckedDirectory& checked);

// -1, after the message, when `path` holds a separator of `type`'s option
// text.
int check_option_text(const char* role, const char* path, const UnionType& type);
