// start [SERVICE...] and stop [SERVICE...]: init's service controls. Without
// a name they start or stop the framework, the services that hold the
// display and the keys: surfaceflinger draws, zygote runs the system server
// and the apps on it, so zygote goes first and comes back last.
#include <cstdio>
#include <span>

#include "commands.h"
#include "platform/properties.h"

namespace {

constexpr const char* FRAMEWORK_START[] = {"surfaceflinger", "zygote"};
constexpr const char* FRAMEWORK_STOP[] = {"zygote", "surfaceflinger"};

int control(const char* command, const char* property, std::span<char* const> names,
            std::span<const char* const> framework)
{
    auto ask = [&](const char* name) {
        if (property_set(property, name) == 0)
            return true;
        fprintf(stderr, "%s: could not ask init for %s %s\n", command, property, name);
        return false;
    };
    if (names.empty()) {
        for (const char* name : framework) {
            if (!ask(name))
                return 1;
        }
    }
    for (const char* name : names) {
        if (!ask(name))
            return 1;
    }
    return 0;
}

}  // namespace

int start(int argc, char** argv)
{
    return control("start", "ctl.start", {argv + 1, static_cast<size_t>(argc - 1)}, FRAMEWORK_START);
}

int stop(int argc, char** argv)
{
    return control("stop", "ctl.stop", {argv + 1, static_cast<size_t>(argc - 1)}, FRAMEWORK_STOP);
}
