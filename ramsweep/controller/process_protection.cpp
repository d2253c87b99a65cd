#include "ramsweep/controller/process_protection.h"

#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

#include "platform/device_path.h"
#include "platform/shell.h"

void protect_process()
{
    int pid = getpid();
    printf("Adjusting taskid %d, oom_adj to non-killable\n", pid);

    // -17 is the legacy oom_adj value (OOM_DISABLE) that exempts the process.
    DevicePath proc = device_path("/proc");
    char command[sizeof(DevicePath) + 64];
    snprintf(command, sizeof command, "echo -17 > %s/%d/oom_adj\n", proc.c_str(), pid);
    run_shell_command(command);

    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) != 0)
        return;
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &unlimited) != 0) {
        // Raising the hard limit needs CAP_SYS_RESOURCE; take what is allowed.
        rlimit hard{core.rlim_max, core.rlim_max};
        setrlimit(RLIMIT_CORE, &hard);
    }
}
