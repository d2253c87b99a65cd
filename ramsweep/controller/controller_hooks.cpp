#include "ramsweep/controller/controller_hooks.h"

#include "ramsweep/controller/controller.h"
#include "ramsweep/controller/timer_queue.h"
#include "ramsweep/device/keys.h"
#include "ramsweep/screen/framebuffer.h"
#include "ramsweep/screen/status_screen.h"

namespace {

// The installed hook, or the program's own function when none is.
template <typename Function>
constexpr void or_own(Function& hook, Function own)
{
    if (hook == nullptr)
        hook = own;
}

constexpr ControllerHooks with_own(ControllerHooks hooks)
{
    or_own(hooks.keys_wait, keys_wait);
    or_own(hooks.screen_init, screen_init);
    or_own(hooks.screen_close, screen_close);
    or_own(hooks.status_redraw, status_redraw);
    or_own(hooks.set_msg_lines, set_msg_lines);
    or_own(hooks.status_printf, status_printf);
    or_own(hooks.memmain, memmain);
    return hooks;
}

constinit ControllerHooks hooks = with_own({});

}  // namespace

void set_controller_hooks(const ControllerHooks& new_hooks) { hooks = with_own(new_hooks); }

const ControllerHooks& controller_hooks() { return hooks; }

void controller_reset()
{
    hooks = with_own({});
    timer_reset();
    event_loop_reset();
}
