#include "ramsweep/controller/command_line.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// atoi's reading of the leading number, but with an out-of-range number held
// at the int limits instead of left undefined; negative limits mean none.
unsigned limit_of(const char* text)
{
    long value = strtol(text, nullptr, 10);
    if (value <= 0)
        return 0;
    return value > INT_MAX ? INT_MAX : static_cast<unsigned>(value);
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv)
{
    CommandLine line;
    if (argc < 2)
        return line;
    char text[ARGUMENT_MAX + 1] = {};
    strncpy(text, argv[1], ARGUMENT_MAX);
    char* colon = strchr(text, ':');
    if (colon != nullptr) {
        *colon = '\0';
        line.max_memcount = limit_of(colon + 1);
    }
    line.max_cycles = limit_of(text);
    line.auto_run = true;
    return line;
}
