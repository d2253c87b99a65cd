#include "stacker/descriptor_path.h"

#include <cstdio>
#include <sys/stat.h>

bool descriptor_path(int fd, DescriptorPath& buffer)
{
    snprintf(buffer.data(), buffer.size(), "/proc/self/fd/%d", fd);
    struct stat via_proc;
    struct stat held;
    return stat(buffer.data(), &via_proc) == 0 && fstat(fd, &held) == 0 && via_proc.st_dev == held.st_dev &&
           via_proc.st_ino == held.st_ino;
}
