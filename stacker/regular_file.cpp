#include "stacker/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stacker/descriptor_path.h"
#include "stacker/symlinks.h"

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The file `pinned` holds, opened for reading. An inode keeps its type, so
// the /proc name leads to a regular file whatever has come to `name` since.
// By name, only where no one else can have put anything else there; the
// flags and the caller's inode check are for the case that someone did.
int reopen(int dir, const char* name, int pinned)
{
    DescriptorPath link;
    if (descriptor_path(pinned, link))
        return open(link.data(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (!directory_names_fixed(dir))
        return -1;
    return openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

int open_regular_file(int dir, const char* name)
{
    int pinned = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pinned < 0)
        return -1;
    struct stat looked;
    int fd = -1;
    if (fstat(pinned, &looked) == 0 && S_ISREG(looked.st_mode))
        fd = reopen(dir, name, pinned);
    close(pinned);
    struct stat opened;
    if (fd >= 0 && (fstat(fd, &opened) != 0 || !same_file(opened, looked))) {
        close(fd);
        fd = -1;
    }
    return fd;
}
