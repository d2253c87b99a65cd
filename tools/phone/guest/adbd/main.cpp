// phone-adbd [--port N] [--root DIR] [--shell PATH] [--address IPV4] [--no-reboot]
// An adb daemon for the emulated phone, as an Android 6 phone's speaks to
// the host: protocol version 0x01000000, 4096-byte payloads, no features
// (so no shell protocol), RSA authentication when ro.adb.secure=1, and the
// shell:, exec:, sync:, root: and reboot: services.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon.h"
#include "platform/device_path.h"
#include "platform/shell.h"

namespace {

constexpr char USAGE[] = "usage: phone-adbd [--port N] [--root DIR] [--shell PATH] [--address IPV4] [--no-reboot]\n"
                         "Serves adb hosts on TCP port N (5555; 0 for any free port) of IPV4 (0.0.0.0),\n"
                         "one connection at a time, and prints \"phone-adbd: listening on port N\" once\n"
                         "it listens. --root DIR reads the property area and /data/misc/adb/adb_keys\n"
                         "under DIR. --shell PATH runs shell: and exec: commands (/system/bin/sh, or\n"
                         "/bin/sh where there is none). --no-reboot makes reboot: print\n"
                         "\"phone-adbd: reboot\" and exit instead of restarting the machine.\n";

bool parse_port(const char* text, unsigned& port)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value > 65535 || text[0] == '-')
        return false;
    port = static_cast<unsigned>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    DaemonOptions options;
    options.shell = access(SYSTEM_SHELL, X_OK) == 0 ? SYSTEM_SHELL : FALLBACK_SHELL;
    for (int i = 1; i < argc; i++) {
        const char* option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(option, "--help") == 0 || strcmp(option, "-h") == 0) {
            fputs(USAGE, stdout);
            return 0;
        }
        if (strcmp(option, "--no-reboot") == 0) {
            options.no_reboot = true;
            continue;
        }
        const bool takes_value = strcmp(option, "--port") == 0 || strcmp(option, "--root") == 0 ||
                                 strcmp(option, "--shell") == 0 || strcmp(option, "--address") == 0;
        if (!takes_value || value == nullptr || (strcmp(option, "--port") == 0 && !parse_port(value, options.port))) {
            fputs(USAGE, stderr);
            return 2;
        }
        if (strcmp(option, "--root") == 0)
            set_device_root(value);
        else if (strcmp(option, "--shell") == 0)
            options.shell = value;
        else if (strcmp(option, "--address") == 0)
            options.address = value;
        i++;
    }
    // A host that goes away mid-write is an error to handle, not the end;
    // a push beyond a file size limit fails that push.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    return run_daemon(options);
}
