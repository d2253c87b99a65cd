// The location line that ramsweep prints on standard output before it
// returns from a notable failure: "Ln <line> <function> <source> ", naming
// the place by the module path of one of the program's three source files.
#pragma once

inline constexpr const char* MAIN_SOURCE = "system/utils/ramsweep_mode/main";
inline constexpr const char* RAMSWEEP_SOURCE = "system/utils/ramsweep_mode/ramsweep";
inline constexpr const char* SCREEN_SOURCE = "system/utils/ramsweep_mode/screen";

void print_location(int line, const char* function, const char* source);
