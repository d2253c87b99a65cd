/*
 * Holds the process-wide hooks that call_mount and log_stream consult on each call.
 */
#include "stacker/stacker_hooks.h"

#include "stacker/property_table.h"

namespace {

StackerHooks hooks;

}  // namespace

void set_stacker_hooks(const StackerHooks& new_hooks) { hooks = new_hooks; }

const StackerHooks& stacker_hooks() { return hooks; }

void stacker_reset()
{
    // Drops the log pointer without closing its stream.
    hooks = {};
    free_property_tables();
}
