// getprop [NAME [DEFAULT]] and setprop NAME VALUE: the property area read
// directly, changes asked of init's property service.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "platform/properties.h"

namespace {

using Listing = std::vector<std::pair<std::string, std::string>>;

void collect(const char* name, const char* value, void* context)
{
    static_cast<Listing*>(context)->emplace_back(name, value);
}

}  // namespace

int getprop(int argc, char** argv)
{
    if (argc >= 2) {
        // Arguments after DEFAULT are ignored, as Android's getprop does.
        char value[PROP_VALUE_MAX];
        property_get(argv[1], value, argc >= 3 ? argv[2] : "");
        printf("%s\n", value);
        return 0;
    }
    Listing all;
    if (property_list(collect, &all) < 0) {
        fprintf(stderr, "getprop: cannot read the property area\n");
        return 1;
    }
    std::sort(all.begin(), all.end());
    for (const auto& [name, value] : all)
        printf("[%s]: [%s]\n", name.c_str(), value.c_str());
    return 0;
}

int setprop(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: setprop <key> <value>\n");
        return 1;
    }
    // Too long a name or value, or no property service: init hears nothing.
    if (property_set(argv[1], argv[2]) != 0) {
        fprintf(stderr, "could not set property\n");
        return 1;
    }
    return 0;
}
