/*
 * Edits the calling thread's capability sets through the raw capget and capset system calls, and
 * takes the locked-memory figure from the text of /proc/self/status.
 */
#include "process_limits.h"

#include <cstdio>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

bool drop_capability(int capability)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // Version 3 spreads the capability numbers over two 32-bit words: CAP_SYS_RESOURCE, number 24,
    // is bit 24 of word 0.
    unsigned word = static_cast<unsigned>(capability) / 32;
    unsigned bit = 1u << (static_cast<unsigned>(capability) % 32);
    data[word].effective &= ~bit;
    data[word].permitted &= ~bit;
    data[word].inheritable &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

long locked_kb()
{
    FILE* f = fopen("/proc/self/status", "re");
    if (f == nullptr)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "VmLck: %ld kB", &kb) == 1)
            break;
    }
    fclose(f);
    return kb;
}
