// The settings of one run, as the command line gives them.
#pragma once

inline constexpr const char* DEFAULT_FSTYPE = "overlayfs";
inline constexpr const char* USAGE_FORMAT = "%s: [-d][-r][-c|-n] [-t overlayfstype] target overlay\n";

struct StackerOptions {
    int debug_level = 0;             // 1 after "-d": log file and result lines
    bool check_compat = true;        // "-c" on, "-n" off
    bool check_fingerprint = false;  // "-s" on, "-l" off
    bool dry_run = false;            // "-k"
    const char* fstype = DEFAULT_FSTYPE;
};

StackerOptions& stacker_options();

// Resets stacker_options() to its defaults and walks the options at the
// front of argv (argv[0] being the program name) into it. Returns the index
// of the first word that parsing left in place.
int parse_options(int argc, char** argv);
