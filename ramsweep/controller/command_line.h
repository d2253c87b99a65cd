// The program's one optional argument: a cycle limit, optionally followed by
// a colon and a slot limit. Any argument starts the test without a key press.
#pragma once

struct CommandLine {
    bool auto_run = false;
    unsigned max_cycles = 0;    // 0 = no limit
    unsigned max_memcount = 0;  // 0 = no limit
};

inline constexpr int ARGUMENT_MAX = 15;  // characters of the argument looked at

CommandLine parse_command_line(int argc, char** argv);
