#include "stacker/stacker_hooks.h"

#include "stacker/log_file.h"
#include "stacker/property_table.h"

namespace {

constexpr StackerHooks with_own(StackerHooks hooks)
{
    if (hooks.mount == nullptr)
        hooks.mount = system_mount;
    if (hooks.open_unnamed_log == nullptr)
        hooks.open_unnamed_log = open_tmpfile_log;
    return hooks;
}

constinit StackerHooks hooks = with_own({});

}  // namespace

void set_stacker_hooks(const StackerHooks& new_hooks) { hooks = with_own(new_hooks); }

const StackerHooks& stacker_hooks() { return hooks; }

void stacker_reset()
{
    hooks = with_own({});
    free_property_tables();
}
