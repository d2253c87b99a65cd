// The daemon: one listening TCP socket, up to four host connections at once
// (a fifth replaces the oldest), its children reaped as they end.
#pragma once

struct DaemonOptions {
    const char* address = "0.0.0.0";
    unsigned port = 5555;  // 0: any free port, which the ready line names
    const char* shell = nullptr;
    // Test seam: reboot: prints "phone-adbd: reboot" and exits instead.
    bool no_reboot = false;
};

// Serves until a stream asks it to end (root:, reboot: with no_reboot) or it
// cannot go on; the exit status.
int run_daemon(const DaemonOptions& options);
