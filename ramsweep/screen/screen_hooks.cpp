#include "ramsweep/screen/screen_hooks.h"

#include "ramsweep/screen/status_screen.h"

namespace {

constexpr ScreenHooks with_own(ScreenHooks hooks)
{
    if (hooks.display_ioctls == nullptr)
        hooks.display_ioctls = &KERNEL_DISPLAY_IOCTLS;
    return hooks;
}

constinit ScreenHooks hooks = with_own({});

}  // namespace

void set_screen_hooks(const ScreenHooks& new_hooks) { hooks = with_own(new_hooks); }

const ScreenHooks& screen_hooks() { return hooks; }

void screen_reset()
{
    hooks = with_own({});
    status_screen_reset();
}
