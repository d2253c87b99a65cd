/*
 * Passes the arguments unchanged to the installed hook or, without one, to mount(2), whose -1 and
 * errno reach the caller.
 */
#include "stacker/mount_call.h"

#include <sys/mount.h>

#include "stacker/stacker_hooks.h"

int call_mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data)
{
    if (stacker_hooks().mount != nullptr)
        return stacker_hooks().mount(source, target, type, flags, data);
    return mount(source, target, type, flags, data);
}
