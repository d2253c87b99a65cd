#include "privileges.h"

#include <grp.h>
#include <unistd.h>

#include <cstring>

#include "platform/properties.h"

namespace {

bool property_is(const char* key, const char* expected)
{
    char value[PROP_VALUE_MAX];
    property_get(key, value, "");
    return strcmp(value, expected) == 0;
}

}  // namespace

bool keeps_root()
{
    return !property_is("ro.secure", "1") ||
           (property_is("ro.debuggable", "1") && property_is("service.adb.root", "1"));
}

int drop_privileges()
{
    if (getuid() != 0 || keeps_root())
        return 0;
    // The group list first, while the daemon may still change it; the
    // user last, after which it may change nothing.
    if (setgroups(0, nullptr) != 0 || setgid(AID_SHELL) != 0 || setuid(AID_SHELL) != 0)
        return -1;
    return 0;
}

RootAnswer root_answer()
{
    if (!property_is("ro.debuggable", "1"))
        return {"adbd cannot run as root in production builds\n", false};
    if (getuid() == 0)
        return {"adbd is already running as root\n", false};
    return {"restarting adbd as root\n", true};
}
