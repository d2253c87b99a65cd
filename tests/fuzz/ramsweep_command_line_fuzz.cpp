// Arbitrary bytes as ramsweep's argument (up to the first NUL; no argument
// at all when the input is empty). Property: the limits equal a plain
// reference: the first 15 characters, cut at a colon into a cycle limit
// and a slot limit, each the leading decimal number held in 0..INT_MAX;
// any argument starts the test.
#include <climits>
#include <cstdint>
#include <string>

#include "ramsweep/controller/command_line.h"
#include "sysfs_fixture.h"

namespace {

unsigned reference_limit(const std::string& text)
{
    return static_cast<unsigned>(fuzz_fixture::leading_number(text, 0, INT_MAX));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string argument(reinterpret_cast<const char*>(data), size);
    argument = argument.substr(0, strlen(argument.c_str()));
    char program[] = "ramsweep";
    char* argv[] = {program, argument.data(), nullptr};
    int argc = size == 0 ? 1 : 2;
    CommandLine line = parse_command_line(argc, argv);

    CommandLine expected;
    if (argc == 2) {
        std::string seen = argument.substr(0, ARGUMENT_MAX);
        size_t colon = seen.find(':');
        expected.auto_run = true;
        expected.max_cycles = reference_limit(seen.substr(0, colon));
        expected.max_memcount = colon == std::string::npos ? 0 : reference_limit(seen.substr(colon + 1));
    }
    if (line.auto_run != expected.auto_run || line.max_cycles != expected.max_cycles ||
        line.max_memcount != expected.max_memcount)
        __builtin_trap();
    return 0;
}
