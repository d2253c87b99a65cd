#include "stacker/options.h"

#include <array>
#include <cstring>

namespace {

StackerOptions options;

// Options that take no word of their own.
struct FlagOption {
    const char* word;
    void (*apply)(StackerOptions&);
};

constexpr std::array<FlagOption, 6> FLAG_OPTIONS = {{
    {"-d", [](StackerOptions& o) { o.debug_level = 1; }},
    {"-c", [](StackerOptions& o) { o.check_compat = true; }},
    {"-n", [](StackerOptions& o) { o.check_compat = false; }},
    {"-s", [](StackerOptions& o) { o.check_fingerprint = true; }},
    {"-l", [](StackerOptions& o) { o.check_fingerprint = false; }},
    {"-k", [](StackerOptions& o) { o.dry_run = true; }},
}};

const FlagOption* find_flag(const char* word)
{
    for (const FlagOption& flag : FLAG_OPTIONS) {
        if (strcmp(word, flag.word) == 0)
            return &flag;
    }
    return nullptr;
}

}  // namespace

StackerOptions& stacker_options() { return options; }

int parse_options(int argc, char** argv)
{
    options = StackerOptions{};
    int next = 1;
    while (next < argc && argv[next][0] == '-') {
        // "-r" is a no-op kept for old callers; the word after it gets the
        // remaining steps in the same pass, so "-r -r" and "-r base" stop here.
        if (strcmp(argv[next], "-r") == 0) {
            ++next;
            if (next >= argc)
                break;
        }
        const char* word = argv[next];
        if (const FlagOption* flag = find_flag(word)) {
            flag->apply(options);
            ++next;
        } else if (strcmp(word, "-t") == 0 && next + 1 < argc) {
            options.fstype = argv[next + 1];
            next += 2;
        } else {
            break;
        }
    }
    return next;
}
