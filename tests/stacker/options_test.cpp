/*
 * Checks parse_options through a table of command lines: each row gives the words after the
 * program name, the settings they must leave in stacker_options(), and the words left unparsed.
 * One test runs the rows in turn in a single process, building a fresh argv for each and reading
 * the shared settings after the call.
 */
#include "stacker/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct OptionCase {
    std::vector<std::string> words;  // after the program name
    int debug_level;
    bool check_compat;
    bool check_fingerprint;
    bool dry_run;
    const char* fstype;
    std::vector<std::string> left;  // the words parsing leaves in place
};

// Parsing stops at the first word it does not take, so in "b -d o" the -d stays a plain word. -t
// takes the next word even if that is "-d", but a -t with nothing after it is left in place and
// the type stays overlayfs. One -r is taken at any place among the options shown, a second is
// left. -l brings back the default after -s, as -c does after -n.
const OptionCase OPTION_CASES[] = {
    {{}, 0, true, false, false, "overlayfs", {}},
    {{"b", "o"}, 0, true, false, false, "overlayfs", {"b", "o"}},
    {{"-d", "-n", "-s", "-k", "b", "o"}, 1, false, true, true, "overlayfs", {"b", "o"}},
    {{"-s", "-l", "b", "o"}, 0, true, false, false, "overlayfs", {"b", "o"}},
    {{"-n", "-c", "b", "o"}, 0, true, false, false, "overlayfs", {"b", "o"}},
    {{"-t", "aufs", "b", "o"}, 0, true, false, false, "aufs", {"b", "o"}},
    {{"-t", "aufs", "-t", "ext4", "b"}, 0, true, false, false, "ext4", {"b"}},
    {{"-t", "-d", "b", "o"}, 0, true, false, false, "-d", {"b", "o"}},
    {{"-t"}, 0, true, false, false, "overlayfs", {"-t"}},
    {{"-d", "-t"}, 1, true, false, false, "overlayfs", {"-t"}},
    {{"-r"}, 0, true, false, false, "overlayfs", {}},
    {{"-r", "b", "o"}, 0, true, false, false, "overlayfs", {"b", "o"}},
    {{"-r", "-d", "b", "o"}, 1, true, false, false, "overlayfs", {"b", "o"}},
    {{"-d", "-r", "-t", "aufs", "b", "o"}, 1, true, false, false, "aufs", {"b", "o"}},
    {{"-r", "-t"}, 0, true, false, false, "overlayfs", {"-t"}},
    {{"-r", "-t", "aufs"}, 0, true, false, false, "aufs", {}},
    {{"-r", "-r", "b", "o"}, 0, true, false, false, "overlayfs", {"-r", "b", "o"}},
    {{"-r", "-x", "b"}, 0, true, false, false, "overlayfs", {"-x", "b"}},
    {{"-x", "-d", "b", "o"}, 0, true, false, false, "overlayfs", {"-x", "-d", "b", "o"}},
    {{"-dn", "b", "o"}, 0, true, false, false, "overlayfs", {"-dn", "b", "o"}},
    {{"-", "b"}, 0, true, false, false, "overlayfs", {"-", "b"}},
    {{"b", "-d", "o"}, 0, true, false, false, "overlayfs", {"b", "-d", "o"}},
    {{"-k", "b", "o", "extra"}, 0, true, false, true, "overlayfs", {"b", "o", "extra"}},
};

std::string joined(const std::vector<std::string>& words)
{
    std::string line = "stacker";
    for (const std::string& w : words)
        line += " " + w;
    return line;
}

TEST(ParseOptions, WalksTheOptionsAtTheFront)
{
    // A run left behind by the previous case must not leak into the next.
    for (const OptionCase& c : OPTION_CASES) {
        std::vector<std::string> words = c.words;
        words.insert(words.begin(), "stacker");
        std::vector<char*> argv;
        // The pointers lead into `words`, so the program name has to be inserted before this loop:
        // a later insert could move the strings.
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        int next = parse_options(static_cast<int>(words.size()), argv.data());
        const StackerOptions& o = stacker_options();
        SCOPED_TRACE(joined(c.words));
        EXPECT_EQ(o.debug_level, c.debug_level);
        EXPECT_EQ(o.check_compat, c.check_compat);
        EXPECT_EQ(o.check_fingerprint, c.check_fingerprint);
        EXPECT_EQ(o.dry_run, c.dry_run);
        EXPECT_STREQ(o.fstype, c.fstype);
        // `next` counts from the program name. "stacker -t aufs b o" gives 3, which leaves "b" and
        // "o"; no words at all gives 1, an empty rest.
        EXPECT_EQ(std::vector<std::string>(words.begin() + next, words.end()), c.left);
    }
}

}  // namespace
