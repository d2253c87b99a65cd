#include "platform/shell.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "descriptors/eintr.h"
#include "platform/device_path.h"

extern char** environ;

int run_shell_command(const char* command)
{
    DevicePath system_shell = device_path(SYSTEM_SHELL);
    const char* shell = access(system_shell.c_str(), X_OK) == 0 ? system_shell.c_str() : FALLBACK_SHELL;

    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, shell, nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status;
    if (retry_eintr([&] { return waitpid(pid, &status, 0); }) < 0)
        return -1;
    // The raw wait status: a command that exits with 3 gives 0x300, which WEXITSTATUS turns back
    // into 3.
    return status;
}
