#include "stacker/symlinks.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

int count_symlinks(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return 0;
    char* copy = strdup(path);
    if (copy == nullptr)
        return -1;
    int count = 0;
    for (;;) {
        // A trailing "/" makes lstat follow a final link; the next round
        // examines the same component without it.
        struct stat st;
        if (lstat(copy, &st) != 0) {
            count = -1;
            break;
        }
        if (S_ISLNK(st.st_mode))
            ++count;
        char* slash = strrchr(copy, '/');
        if (slash == nullptr)
            break;
        *slash = '\0';
        if (copy[0] == '\0')
            break;
    }
    free(copy);
    return count;
}
