// The plain way of counting the links along a path: lstat the path, cut it
// at its last "/", and again, down to its first component. stacker walks
// the path one descriptor at a time instead; the two must agree.
#pragma once

#include <string>
#include <sys/stat.h>

inline int reference_count_symlinks(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return 0;
    std::string copy = path;
    int count = 0;
    for (;;) {
        struct stat st;
        if (lstat(copy.c_str(), &st) != 0)
            return -1;
        if (S_ISLNK(st.st_mode))
            ++count;
        size_t slash = copy.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return count;
        copy.resize(slash);
    }
}
