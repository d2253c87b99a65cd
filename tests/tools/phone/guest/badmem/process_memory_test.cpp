#include "process_memory.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BadmemMapsLine, TellsRwAnonymousMappingsFromTheRest)
{
    struct Case {
        const char* line;
        bool parsed;
        uint64_t start, end;
        bool anonymous_rw;
    } cases[] = {
        {"b4cc0000-b68c0000 rw-p 00000000 00:00 0 \n", true, 0xb4cc0000, 0xb68c0000, true},
        {"b4cc0000-b68c0000 rw-p 00000000 00:00 0\n", true, 0xb4cc0000, 0xb68c0000, true},
        {"b4cc0000-b68c0000 rw-s 00000000 00:00 0 \n", true, 0xb4cc0000, 0xb68c0000, true},
        {"7f0000000000-7f0000001000 rw-p 00000000 00:00 0 ", true, 0x7f0000000000, 0x7f0000001000, true},
        {"00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/dbus-daemon\n", true, 0x400000, 0x452000, false},
        {"00651000-00652000 rw-p 00051000 08:02 173521      /usr/bin/dbus-daemon\n", true, 0x651000, 0x652000, false},
        {"00e03000-00e24000 rw-p 00000000 00:00 0           [heap]\n", true, 0xe03000, 0xe24000, false},
        {"7fff7000-7fff8000 rw-p 00000000 00:00 0           [stack]\n", true, 0x7fff7000, 0x7fff8000, false},
        {"b6f00000-b6f01000 r--p 00000000 00:00 0 \n", true, 0xb6f00000, 0xb6f01000, false},
        {"b6f00000-b6f01000 -w-p 00000000 00:00 0 \n", true, 0xb6f00000, 0xb6f01000, false},
        {"b6f00000-b6f01000 rw-p 00000000 00:05 1234 /dev/zero (deleted)\n", true, 0xb6f00000, 0xb6f01000, false},
        // a file's tail, from a line longer than a reader's buffer
        {"0 (deleted)\n", false, 0, 0, false},
        {"VmFlags: rd wr mr mw me lo ac \n", false, 0, 0, false},
        {"b6f01000-b6f00000 rw-p 00000000 00:00 0 \n", false, 0, 0, false},  // reversed
        {"b6f00000-b6f00000 rw-p 00000000 00:00 0 \n", false, 0, 0, false},  // empty
        {"b6f00000-b6f01000 rw-p 00000000 00:00\n", false, 0, 0, false},
        {"b6f00000-b6f01000 rwxps 00000000 00:00 0 \n", false, 0, 0, false},
        {"", false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Mapping m;
        ASSERT_EQ(parse_maps_line(c.line, m), c.parsed);
        if (!c.parsed)
            continue;
        EXPECT_EQ(m.start, c.start);
        EXPECT_EQ(m.end, c.end);
        EXPECT_EQ(m.anonymous_rw, c.anonymous_rw);
    }
}

TEST(BadmemPageMapEntry, GivesTheFrameOfAPresentPageAlone)
{
    constexpr uint64_t PRESENT = uint64_t{1} << 63, SWAPPED = uint64_t{1} << 62, EXCLUSIVE = uint64_t{1} << 56;
    struct Case {
        const char* what;
        uint64_t entry;
        uint64_t frame;
    } cases[] = {
        {"present", PRESENT | 0x4c81b, 0x4c81b},
        {"present, exclusive and soft-dirty", PRESENT | EXCLUSIVE | (uint64_t{1} << 55) | 0x4c81b, 0x4c81b},
        {"present, frame 0 (as a user without root reads every page)", PRESENT, 0},
        {"the highest frame", PRESENT | ((uint64_t{1} << 55) - 1), (uint64_t{1} << 55) - 1},
        {"not present", 0x4c81b, NO_FRAME},
        {"swapped: bits 0-4 the swap type, not a frame", SWAPPED | 0x4c81b, NO_FRAME},
        {"nothing", 0, NO_FRAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(present_frame(c.entry), c.frame);
    }
}

}  // namespace
