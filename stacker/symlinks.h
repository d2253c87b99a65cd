// Symbolic links along a path.
#pragma once

// How many of `path` and the ancestors written in it are symbolic links,
// from the whole path down to its first component (the root itself is not
// examined). 0 for a null or empty path, -1 when a component cannot be
// examined or the path cannot be copied.
int count_symlinks(const char* path);
