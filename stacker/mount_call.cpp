#include "stacker/mount_call.h"

#include <sys/mount.h>

#include "stacker/stacker_hooks.h"

int call_mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data)
{
    return stacker_hooks().mount(source, target, type, flags, data);
}

int system_mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data)
{
    return mount(source, target, type, flags, data);
}
