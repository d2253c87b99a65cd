#include "ramsweep/engine/engine_hooks.h"

#include "ramsweep/engine/memmain.h"

namespace {

constexpr EngineHooks with_own(EngineHooks hooks)
{
    if (hooks.start_thread == nullptr)
        hooks.start_thread = start_worker_thread;
    return hooks;
}

constinit EngineHooks hooks = with_own({});

}  // namespace

void set_engine_hooks(const EngineHooks& new_hooks) { hooks = with_own(new_hooks); }

const EngineHooks& engine_hooks() { return hooks; }

void engine_reset()
{
    hooks = with_own({});
    memmain_reset();
}
