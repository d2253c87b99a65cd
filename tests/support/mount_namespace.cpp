#include "mount_namespace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "child.h"
#include "temp_dir.h"

namespace {

// In the probe's child: the reason on standard output, or nothing.
int probe(const char* mount_point)
{
    const char* step = nullptr;
    char reason[160];
    if (enter_private_mount_namespace(&step) != 0)
        snprintf(reason, sizeof reason, "no private mount namespace: %s: %s", step, strerror(errno));
    else if (mount("tmpfs", mount_point, "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") != 0)
        snprintf(reason, sizeof reason, "no tmpfs in a private mount namespace: %s", strerror(errno));
    else
        return 0;
    // No stdio buffer is involved; the text goes straight to the capture file.
    ssize_t ignored = write(STDOUT_FILENO, reason, strlen(reason));
    (void)ignored;
    // A refusal also ends with 0, so any other status means that the probe itself broke off.
    return 0;
}

}  // namespace

int enter_private_mount_namespace(const char** step)
{
    const char* failed = nullptr;
    if (unshare(CLONE_NEWNS) != 0)
        failed = "unshare";
    else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        failed = "make / private";
    // Only assignments follow the failed call, so errno still belongs to it.
    if (step != nullptr)
        *step = failed;
    return failed == nullptr ? 0 : -1;
}

int hide_descriptor_links(const char* proc)
{
    char fd_links[4096];
    snprintf(fd_links, sizeof fd_links, "%s/%d/fd", proc, static_cast<int>(getpid()));
    return mount("tmpfs", fd_links, "tmpfs", MS_RDONLY, nullptr);
}

const std::string& private_mount_refusal()
{
    static const std::string reason = [] {
        TempDir dir;
        ChildResult child = run_child([&] { return probe(dir.path().c_str()); });
        if (child.exit_status != 0)
            return std::string("the mount namespace probe did not finish");
        return child.out;
    }();
    return reason;
}
