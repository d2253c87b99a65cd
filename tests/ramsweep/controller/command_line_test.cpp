/*
 * Feeds parse_command_line a table of argument lists and checks both limits and whether the test
 * starts by itself. parse() builds the argc and argv that a main function would get. Text,
 * negative numbers and missing parts all yield a limit of 0.
 */
#include "ramsweep/controller/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

CommandLine parse(const std::vector<std::string>& args)
{
    std::vector<std::string> words = {"ramsweep"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must not grow or go away before the
    // parser returns.
    for (std::string& w : words)
        argv.push_back(w.data());
    // argv ends in a null pointer that argc does not count.
    argv.push_back(nullptr);
    return parse_command_line(static_cast<int>(words.size()), argv.data());
}

TEST(CommandLine, ArgumentGivesTheLimitsAndStartsTheTest)
{
    struct Case {
        std::vector<std::string> args;
        // True for any argument at all, even an empty string; only the empty list leaves it false.
        bool auto_run;
        unsigned max_cycles, max_memcount;
    };
    const Case cases[] = {
        {{}, false, 0, 0},
        {{"0"}, true, 0, 0},
        {{"text"}, true, 0, 0},
        {{"12abc"}, true, 12, 0},
        {{"5:3"}, true, 5, 3},
        {{":3"}, true, 0, 3},
        {{"5:"}, true, 5, 0},
        {{"-7"}, true, 0, 0},
        {{"4:-2"}, true, 4, 0},
        {{" 8"}, true, 8, 0},
        {{"1:2:3"}, true, 1, 2},
        {{"123456789012345"}, true, 2147483647, 0},   // 15 digits, held at the int limit
        {{"1234567890123:45"}, true, 2147483647, 4},  // the 16th character is cut
        {{"00000000000000:5"}, true, 0, 0},           // the colon is the 15th character
        {{"000000000000007"}, true, 7, 0},
        {{"0000000000000077"}, true, 7, 0},  // 16 digits: the last is not read
        {{"10", "20:30"}, true, 10, 0},      // only the first argument counts
        {{""}, true, 0, 0},
    };
    for (const Case& c : cases) {
        // The empty list has no args[0] to show in a failure message.
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        CommandLine line = parse(c.args);
        EXPECT_EQ(line.auto_run, c.auto_run) << shown;
        EXPECT_EQ(line.max_cycles, c.max_cycles) << shown;
        EXPECT_EQ(line.max_memcount, c.max_memcount) << shown;
    }
}

}  // namespace
