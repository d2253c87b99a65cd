// getenforce and setenforce: SELinux's mode in selinuxfs's enforce file,
// which reads "0" (permissive) or "1" (enforcing) and takes either in one
// write. A kernel without SELinux has no selinuxfs: the phone reads Disabled.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.h"
#include "descriptors/eintr.h"
#include "descriptors/unique_fd.h"
#include "platform/device_path.h"

namespace {

constexpr const char* ENFORCE = "/sys/fs/selinux/enforce";

bool selinux_enabled()
{
    struct stat st;
    return stat(device_path(ENFORCE).c_str(), &st) == 0;
}

// 1 enforcing (any number but 0, as libselinux reads it), 0 permissive, -1
// with errno when the file cannot be read or holds no number. Opened without
// blocking, so that a FIFO in its place is an error, not a hang.
int read_enforce()
{
    UniqueFd fd(open(device_path(ENFORCE).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    char text[32] = {};
    ssize_t n = retry_eintr([&] { return read(fd.get(), text, sizeof text - 1); });
    if (n < 0)
        return -1;
    char* end;
    errno = 0;
    long mode = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || (*end != '\0' && *end != '\n')) {
        errno = EINVAL;
        return -1;
    }
    return mode != 0 ? 1 : 0;
}

int write_enforce(int mode)
{
    UniqueFd fd(open(device_path(ENFORCE).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    char text = mode != 0 ? '1' : '0';
    return write_all(fd.get(), &text, 1) ? 0 : -1;
}

int setenforce_usage()
{
    fprintf(stderr, "usage:  setenforce [ Enforcing | Permissive | 1 | 0 ]\n");
    return 1;
}

}  // namespace

int getenforce(int, char**)
{
    if (!selinux_enabled()) {
        printf("Disabled\n");
        return 0;
    }
    int mode = read_enforce();
    if (mode < 0) {
        fprintf(stderr, "getenforce: could not get enforcing status: %s\n", strerror(errno));
        return 2;
    }
    printf("%s\n", mode != 0 ? "Enforcing" : "Permissive");
    return 0;
}

int setenforce(int argc, char** argv)
{
    if (argc != 2)
        return setenforce_usage();
    if (!selinux_enabled()) {
        fprintf(stderr, "setenforce: SELinux is disabled\n");
        return 1;
    }
    int mode;
    if (strcmp(argv[1], "1") == 0 || strcasecmp(argv[1], "Enforcing") == 0)
        mode = 1;
    else if (strcmp(argv[1], "0") == 0 || strcasecmp(argv[1], "Permissive") == 0)
        mode = 0;
    else
        return setenforce_usage();
    if (write_enforce(mode) != 0) {
        fprintf(stderr, "setenforce: could not set enforcing status: %s\n", strerror(errno));
        return 2;
    }
    return 0;
}
