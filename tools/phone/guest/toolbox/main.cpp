// phone-toolbox [--root DIR] COMMAND [ARGS...], or COMMAND [--root DIR] [ARGS...]
// through a link of the command's name: the shell commands of Android 6 that
// the bring-up steps run on a phone and that the emulated phone's busybox
// lacks (pidof is busybox's own).
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "platform/device_path.h"

namespace {

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
};

constexpr Command COMMANDS[] = {
    {"getenforce", getenforce}, {"getevent", getevent}, {"getprop", getprop}, {"sendevent", sendevent},
    {"setenforce", setenforce}, {"setprop", setprop},   {"start", start},     {"stop", stop},
};

constexpr char SELF[] = "phone-toolbox";

void usage(FILE* to)
{
    fprintf(to,
            "usage: %s [--root DIR] COMMAND [ARGS...]\n"
            "       COMMAND [--root DIR] [ARGS...]   (through a link named COMMAND)\n"
            "--root DIR: every fixed device path under DIR\ncommands:",
            SELF);
    for (const Command& c : COMMANDS)
        fprintf(to, " %s", c.name);
    fprintf(to, "\n");
}

const char* base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 1)
        return 1;
    const char* name = base_name(argv[0]);
    int at = 1;
    // Test seam: --root points every fixed path at a fixture tree; the phone runs without it.
    if (at + 1 < argc && strcmp(argv[at], "--root") == 0) {
        set_device_root(argv[at + 1]);
        at += 2;
    }
    if (strcmp(name, SELF) == 0) {
        if (at >= argc || strcmp(argv[at], "--help") == 0) {
            usage(at >= argc ? stderr : stdout);
            return at >= argc ? 1 : 0;
        }
        name = argv[at++];
    }
    for (const Command& c : COMMANDS) {
        if (strcmp(c.name, name) == 0) {
            // The command's vector: its name, then the arguments after ours.
            argv[at - 1] = const_cast<char*>(c.name);
            return c.run(argc - at + 1, argv + at - 1);
        }
    }
    fprintf(stderr, "%s: no command %s\n", SELF, name);
    usage(stderr);
    return 1;
}
