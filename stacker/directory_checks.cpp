#include "stacker/directory_checks.h"

#include <sys/stat.h>

#include "stacker/log_stream.h"
#include "stacker/symlinks.h"

int check_directory(const char* role, const char* path, CheckedDirectory& checked)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        log_printf("Unable to stat %s\n", path);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        log_printf("%s %s is not a directory\n", role, path);
        return -1;
    }
    // The union goes over the base the user named, so every component must
    // be the directory it appears to be. The walk keeps the directory it
    // checked, and everything after works on that one: a link swapped in
    // later along the path cannot redirect the reads or the mount.
    int pinned = -1;
    const int links = pin_directory(path, &pinned, &checked.path_fixed);
    checked.pinned.reset(pinned);
    if (links != 0 || pinned < 0) {
        log_printf("%s %s path contains synmlinks\n", role, path);
        return -1;
    }
    return 0;
}

// The paths go into the option text as they are; the kernel has no escape
// for its separators.
int check_option_text(const char* role, const char* path, const UnionType& type)
{
    if (const char* separator = option_separator_in(path, type)) {
        log_printf("%s %s holds '%c', which %s takes as an option separator\n", role, path, *separator, type.name);
        return -1;
    }
    return 0;
}
