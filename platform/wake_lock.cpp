#include "platform/wake_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "descriptors/eintr.h"
#include "descriptors/unique_fd.h"
#include "platform/device_path.h"

namespace {

UniqueFd open_lock_file(const char* path)
{
    UniqueFd fd(open(device_path(path).c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid())
        fprintf(stderr, "fatal error opening \"%s\"\n", path);
    return fd;
}

}  // namespace

int acquire_wake_lock(int lock, const char* id)
{
    if (lock != PARTIAL_WAKE_LOCK)
        return -EINVAL;
    UniqueFd fd = open_lock_file(WAKE_LOCK_PATH);
    if (!fd.valid())
        fd = open_lock_file(OLD_WAKE_LOCK_PATH);
    if (!fd.valid())
        return -ENODEV;
    const ssize_t n = retry_eintr([&] { return write(fd.get(), id, strlen(id)); });
    // The result is computed before fd's destructor runs, so its close() cannot overwrite the
    // errno of a failed write.
    return n < 0 ? -errno : static_cast<int>(n);
}
