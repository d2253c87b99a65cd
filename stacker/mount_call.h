// The mount system call, replaceable so that tests see its arguments.
#pragma once

using MountFunction = int (*)(const char* source, const char* target, const char* type, unsigned long flags,
                              const void* data);

// Calls the current mount function: mount(2) unless a test replaced it.
int call_mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data);

// Test seam: replaces the mount function; null restores mount(2).
void set_mount_function(MountFunction function);
