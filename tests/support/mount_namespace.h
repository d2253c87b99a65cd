// Tests that mount something (a tmpfs over a fixture's /cache, the binds of a
// chroot jail, a union) do it in a private mount namespace of a forked child,
// so that nothing they mount reaches the machine and all of it goes with the
// child. The kernel makes such a namespace only for a process with
// CAP_SYS_ADMIN: run without root, these tests skip.
#pragma once

#include <string>

// In the child: a mount namespace of its own, "/" made private recursively so
// that no mount propagates in or out. 0, or -1 with errno set and `*step`
// (when given) naming what failed. Allocates nothing, so it is safe in the
// child of a test that runs threads.
int enter_private_mount_namespace(const char** step = nullptr);

// In the child, after the namespace: covers this process's fd directory in
// the /proc mounted at `proc` with an empty read-only tmpfs, as a device
// without /proc would have it (the sanitizers and the emulator need the
// rest of /proc). The process keeps its id across an exec. 0, or -1 with
// errno set. Allocates nothing.
int hide_descriptor_links(const char* proc = "/proc");

// Why a test cannot have such a namespace with a tmpfs mounted in it ("no
// private mount namespace: Operation not permitted"), or "" when it can.
// Probed once per process, in a forked child. A test skips with it:
//
//     if (!private_mount_refusal().empty())
//         GTEST_SKIP() << private_mount_refusal();
const std::string& private_mount_refusal();
