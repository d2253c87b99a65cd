// Arbitrary bytes as one batch of inotify events, in a buffer of exactly
// their length so that any read past it is caught: the walk says the watch
// was dropped exactly when a plain walk over the kernel's own event layout
// meets IN_IGNORED.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sys/inotify.h>

#include "pkgfeed/feeder.h"

namespace {

bool reference_walk(const uint8_t* events, size_t length)
{
    static_assert(sizeof(inotify_event) == 16);
    bool dropped = false;
    // 64 bits: a name length near 2^32 cannot wrap the position.
    for (uint64_t at = 0; at + sizeof(inotify_event) <= length;) {
        inotify_event event;
        memcpy(&event, events + at, sizeof event);
        if (event.mask & IN_IGNORED)
            dropped = true;
        at += sizeof(inotify_event) + static_cast<uint64_t>(event.len);
    }
    return dropped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<uint8_t[]> events(new uint8_t[size]);
    if (size != 0)
        memcpy(events.get(), data, size);
    if (watch_was_dropped(std::span<const uint8_t>(events.get(), size)) != reference_walk(events.get(), size))
        __builtin_trap();
    return 0;
}
