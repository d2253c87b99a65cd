// phone-badmem's command line: PROGRAM [BIT] holds a bit of a word of
// PROGRAM's first locked slot; --physical 0xADDRESS PROGRAM [BIT] holds the
// bit of the word at that physical address whenever PROGRAM maps its page.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char BADMEM_USAGE[] = "usage: phone-badmem [--physical 0xADDRESS] PROGRAM [BIT]\n";

// 32-bit ARM with LPAE addresses 40 bits of physical memory.
inline constexpr uint64_t PHYSICAL_LIMIT = uint64_t{1} << 40;

struct BadmemArgs {
    const char* program = nullptr;
    unsigned bit = 13;
    bool physical = false;
    uint64_t address = 0;  // with `physical`: a word's physical address
};

// 0 with `args` filled; 2 with what was wrong in `why` (one line, no line
// end), which is the usage when the words do not fit it.
int parse_command_line(int argc, char** argv, BadmemArgs& args, char* why, size_t why_size);
