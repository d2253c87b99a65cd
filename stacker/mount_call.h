// The mount system call, replaceable so that tests see its arguments.
#pragma once

using MountFunction = int (*)(const char* source, const char* target, const char* type, unsigned long flags,
                              const void* data);

// Calls mount(2), or the mount a test installed (stacker_hooks.h).
int call_mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data);

// mount(2) itself.
int system_mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data);
