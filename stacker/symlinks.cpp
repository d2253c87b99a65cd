#include "stacker/symlinks.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int DIRECTORY_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Each component is opened relative to the descriptor of the one before,
// so no later rename or link along the path can change what was reached;
// a component that does not open as a directory without following a link
// is examined once more to tell a link from anything else.
int walk(const char* path, int* pinned, bool* fixed)
{
    if (pinned != nullptr)
        *pinned = -1;
    if (fixed != nullptr)
        *fixed = false;
    if (path == nullptr || path[0] == '\0')
        return 0;
    // No single call takes a path this long (ENAMETOOLONG). The walk could
    // take it piece by piece, but refuses it as well, so that a path leads
    // here where it would lead in any other call.
    if (strlen(path) >= PATH_MAX)
        return -1;
    int dir = open(path[0] == '/' ? "/" : ".", DIRECTORY_FLAGS);
    if (dir < 0)
        return -1;
    int count = 0;
    bool at_directory = true;
    bool names_fixed = true;
    const char* rest = path;
    for (;;) {
        rest += strspn(rest, "/");
        if (*rest == '\0')
            break;
        size_t length = strcspn(rest, "/");
        if (length > NAME_MAX) {
            count = -1;
            break;
        }
        char name[NAME_MAX + 1];
        memcpy(name, rest, length);
        name[length] = '\0';
        rest += length;
        // A "/" after the name asks for a directory, through a link if need be.
        bool needs_directory = *rest == '/';
        names_fixed = names_fixed && directory_names_fixed(dir);
        int next = openat(dir, name, DIRECTORY_FLAGS | O_NOFOLLOW);
        if (next < 0) {
            struct stat st;
            if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                count = -1;
                break;
            }
            bool link = S_ISLNK(st.st_mode);
            if (link)
                ++count;
            if (!needs_directory) {
                at_directory = false;
                break;
            }
            if (!link) {
                count = -1;
                break;
            }
            // The path is refused already; the link is followed only to
            // count the rest of it.
            next = openat(dir, name, DIRECTORY_FLAGS);
            if (next < 0) {
                count = -1;
                break;
            }
        }
        close(dir);
        dir = next;
    }
    if (count == 0 && at_directory && pinned != nullptr) {
        *pinned = dir;
        if (fixed != nullptr)
            *fixed = names_fixed;
        return 0;
    }
    close(dir);
    return count;
}

}  // namespace

// Renaming, linking or removing a name needs write access to the directory
// that holds it: a directory of this user (or root) that neither its group
// nor others may write keeps its names as they are against anyone else.
bool directory_names_fixed(int dir)
{
    struct stat st;
    if (fstat(dir, &st) != 0)
        return false;
    bool owner_trusted = st.st_uid == 0 || st.st_uid == geteuid();
    return owner_trusted && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int count_symlinks(const char* path) { return walk(path, nullptr, nullptr); }

int pin_directory(const char* path, int* pinned, bool* fixed) { return walk(path, pinned, fixed); }
