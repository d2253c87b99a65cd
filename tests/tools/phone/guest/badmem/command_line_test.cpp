#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
    int status;
    std::string why;
    BadmemArgs args;
    std::string program;  // args.program points into the words, which are gone
};

Parsed parse(std::vector<std::string> words)
{
    words.insert(words.begin(), "phone-badmem");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    Parsed p{};
    char why[160] = "";
    p.status = parse_command_line(static_cast<int>(words.size()), argv.data(), p.args, why, sizeof why);
    p.why = why;
    p.program = p.args.program != nullptr ? p.args.program : "";
    return p;
}

const char* const USAGE_LINE = "usage: phone-badmem [--physical 0xADDRESS] PROGRAM [BIT]";

TEST(BadmemCommandLine, TakesTheSlotWordAndThePhysicalWord)
{
    struct Case {
        std::vector<std::string> words;
        bool physical;
        uint64_t address;
        unsigned bit;
    } cases[] = {
        {{"ramsweep"}, false, 0, 13},
        {{"ramsweep", "0"}, false, 0, 0},
        {{"ramsweep", "31"}, false, 0, 31},
        {{"--physical", "0x4c81b5a4", "ramsweep"}, true, 0x4c81b5a4, 13},
        {{"--physical", "0X4C81B5A4", "ramsweep", "7"}, true, 0x4c81b5a4, 7},
        {{"--physical", "0x0", "ramsweep"}, true, 0, 13},                      // RAM at 0 on some boards
        {{"--physical", "0xfffffffffc", "ramsweep"}, true, 0xfffffffffc, 13},  // LPAE's last word
        {{"--physical", "0x000000000000000000000040000000", "ramsweep"}, true, 0x40000000, 13},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.words);
        SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
        ASSERT_EQ(p.status, 0) << p.why;
        EXPECT_EQ(p.program, "ramsweep");
        EXPECT_EQ(p.args.physical, c.physical);
        EXPECT_EQ(p.args.address, c.address);
        EXPECT_EQ(p.args.bit, c.bit);
    }
}

TEST(BadmemCommandLine, RefusesWhatNamesNoWordInOneLine)
{
    const std::string address_rule = "phone-badmem: ADDRESS is 0x and hex digits below 0x10000000000 (40 bits), not ";
    struct Case {
        std::vector<std::string> words;
        std::string why;
    } cases[] = {
        {{}, USAGE_LINE},
        {{"ramsweep", "13", "extra"}, USAGE_LINE},
        {{"--physical"}, USAGE_LINE},
        {{"--physical", "0x4c81b5a4"}, USAGE_LINE},
        {{"--physical", "0x4c81b5a4", "ramsweep", "13", "extra"}, USAGE_LINE},
        {{"--physical", "0x4c81b5a4", "--physical", "0x1000"}, USAGE_LINE},
        {{"--help"}, USAGE_LINE},
        {{""}, USAGE_LINE},
        {{"ramsweep", ""}, "phone-badmem: BIT is 0 to 31"},  // strtol took "" for 0
        {{"ramsweep", " 5"}, "phone-badmem: BIT is 0 to 31"},
        {{"ramsweep", "+5"}, "phone-badmem: BIT is 0 to 31"},
        {{"ramsweep", "32"}, "phone-badmem: BIT is 0 to 31"},
        {{"ramsweep", "-1"}, "phone-badmem: BIT is 0 to 31"},
        {{"ramsweep", "4294967309"}, "phone-badmem: BIT is 0 to 31"},  // 13 modulo 2^32
        {{"--physical", "0x4c81b5a2", "ramsweep"},
         "phone-badmem: 0x4c81b5a2 is not the address of a word (a multiple of 4)"},
        {{"--physical", "0x4c81b5a5", "ramsweep"},
         "phone-badmem: 0x4c81b5a5 is not the address of a word (a multiple of 4)"},
        {{"--physical", "4c81b5a4", "ramsweep"}, address_rule + "\"4c81b5a4\""},
        {{"--physical", "1283569060", "ramsweep"}, address_rule + "\"1283569060\""},
        {{"--physical", "0x", "ramsweep"}, address_rule + "\"0x\""},
        {{"--physical", "", "ramsweep"}, address_rule + "\"\""},
        {{"--physical", "-0x4", "ramsweep"}, address_rule + "\"-0x4\""},
        {{"--physical", "0x4c81b5a4 ", "ramsweep"}, address_rule + "\"0x4c81b5a4 \""},
        {{"--physical", "0x4c81g5a4", "ramsweep"}, address_rule + "\"0x4c81g5a4\""},
        {{"--physical", "0x10000000000", "ramsweep"}, address_rule + "\"0x10000000000\""},
        // 2^64 + 0x1000: a parse that wraps would take it for 0x1000
        {{"--physical", "0x10000000000001000", "ramsweep"}, address_rule + "\"0x10000000000001000\""},
        {{"--physical", "0x" + std::string(100, 'f'), "ramsweep"}, address_rule + "\"0x" + std::string(38, 'f') + "\""},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& w : c.words)
            shown += "[" + w + "]";
        SCOPED_TRACE(shown);
        const Parsed p = parse(c.words);
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(p.why, c.why);
    }
}

}  // namespace
