// Who the daemon runs as, and its answer to root:.
#pragma once

#include <sys/types.h>

inline constexpr uid_t AID_SHELL = 2000;

// Whether a daemon started as root stays root: on a build that is not
// secure (ro.secure other than 1), or a debuggable one (ro.debuggable=1)
// that was asked to restart as root (service.adb.root=1).
bool keeps_root();

// Drops to the shell user and group when running as root and not
// keeps_root(); 0 when done or not needed, -1 with errno when it failed.
int drop_privileges();

struct RootAnswer {
    const char* text;
    bool restart;  // exit, for init to start the daemon again, as root now
};

// What root: answers now; when it restarts, service.adb.root is still to be set.
RootAnswer root_answer();
