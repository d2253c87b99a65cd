// Symbolic links along a path, and the directory a path reaches without any.
#pragma once

// How many of `path` and the ancestors written in it are symbolic links,
// from the whole path down to its first component (the root itself is not
// examined). 0 for a null or empty path, -1 when a component cannot be
// examined.
int count_symlinks(const char* path);

// count_symlinks(path), found by walking the path one component at a time
// from "/" (from the working directory for a relative path). When the count
// is 0 and the path ends at a directory, *pinned becomes an O_PATH
// descriptor of that very directory, which the caller closes; otherwise -1.
// *fixed (when given) then tells whether no one but this user and root can
// change what the path leads to: every directory the walk looked a name up
// in belongs to one of them and is not writable by its group or others.
int pin_directory(const char* path, int* pinned, bool* fixed = nullptr);

// Whether no one but this user and root can rename, link or remove a name
// in the directory `dir` (a descriptor): it belongs to one of them and is
// writable neither by its group nor by others.
bool directory_names_fixed(int dir);
