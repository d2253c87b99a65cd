#include "stacker/mount_call.h"

#include <sys/mount.h>

namespace {

MountFunction mount_function = nullptr;  // null: mount(2)

}  // namespace

int call_mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data)
{
    if (mount_function != nullptr)
        return mount_function(source, target, type, flags, data);
    return mount(source, target, type, flags, data);
}

void set_mount_function(MountFunction function) { mount_function = function; }
