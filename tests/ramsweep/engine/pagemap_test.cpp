/*
 * Checks how virtual addresses are turned into physical ones through the process's page map, and
 * how the results are printed. Most tests write a page map of their own under a fixture root, open
 * it, look an address up and compare the returned address and the message on stderr. The open
 * descriptor is state of the whole process, so the fixture closes it around each test and the
 * loops close and reopen it for each case. A second fixture adds the run log and follows the
 * address into a failure line and a slot line. The last two tests use the real page map and skip
 * where that cannot be read meaningfully.
 */
#include "ramsweep/engine/pagemap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "device_root.h"
#include "engine_support.h"
#include "files.h"
#include "ramsweep/engine/memmain.h"
#include "ramsweep/engine/report_lines.h"
#include "ramsweep/shared/run_log.h"
#include "ramsweep/shared/run_state.h"

namespace {

// Bit 63 of a page map entry: the page is in memory and the low 55 bits are its frame number.
constexpr uint64_t PRESENT = uint64_t{1} << 63;
// Bit 62: the page is swapped out, and the low bits then describe the swap slot, not a frame.
constexpr uint64_t SWAPPED = uint64_t{1} << 62;

// A fixture tree whose page map is a file written by the test.
class SyntheticPageMap : public ::testing::Test {
protected:
    // A descriptor left open by an earlier test would be kept by the next open_pagemap(), which
    // would then read the wrong file.
    void SetUp() override { close_pagemap(); }
    void TearDown() override { close_pagemap(); }
    // The tree is keyed by this process's own id, so the path is worked out at run time.
    std::string path() const { return root_.at("/proc/" + std::to_string(getpid()) + "/pagemap"); }
    // A page map with `entry` for the page of `virt` and nothing after it.
    void write_entry(uintptr_t virt, uint64_t entry)
    {
        // Entries are 8 bytes each, indexed by page number, so zeros for all lower pages come
        // first: address 0x00ABC003 is page 0xABC and its entry starts at byte 21984. This suits
        // low addresses only, since the whole prefix is built in memory.
        std::string bytes((virt >> 12) * 8, '\0');
        // Lowest byte first, the order in which a little-endian machine reads the entry back.
        for (int i = 0; i < 8; ++i)
            bytes.push_back(static_cast<char>(entry >> (8 * i)));
        write_file(path(), bytes);
    }
    // A sparse page map with `entry` for the page of each address, which
    // may lie anywhere in the address space (a 64-bit host's addresses
    // put their entries hundreds of gigabytes into the file). False when
    // the temporary directory's filesystem cannot hold a file that long.
    bool write_entries(const std::vector<std::pair<const void*, uint64_t>>& entries)
    {
        // Creates the file, or empties it so that no entry of an earlier case survives; the open
        // below has no O_CREAT.
        write_file(path(), "");
        const int fd = open(path().c_str(), O_WRONLY | O_CLOEXEC);
        bool written = fd >= 0;
        // After a failed open or write the && skips the remaining writes, so pwrite never gets a
        // descriptor of -1.
        for (const auto& [address, entry] : entries) {
            uint8_t bytes[8];
            for (int i = 0; i < 8; ++i)
                bytes[i] = static_cast<uint8_t>(entry >> (8 * i));
            // The page number becomes an off_t before the multiplication, so the offset is
            // computed in the file offset type. Pages between the entries stay holes, which read
            // as 0, that is "not present".
            const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(address) >> 12) * 8;
            written = written && pwrite(fd, bytes, sizeof bytes, at) == 8;
        }
        if (fd >= 0)
            close(fd);
        return written;
    }
    DeviceRoot root_;
};

struct EntryCase {
    const char* what;
    uint64_t entry;
    uintptr_t virt;
    uint64_t phys;
};

// The frame number is shifted up by 12 bits and the low 12 bits of the virtual address are added:
// frame 0x100005 with address 0x00ABC003 gives 0x100005003. A result held in 32 bits would lose
// the leading 1. The flag case sets bits 62 and 63 together and still expects an address, so bit
// 63 alone decides presence.
TEST_F(SyntheticPageMap, PhysicalAddressIsFrameTimesPageSizePlusOffsetInFull)
{
    const EntryCase cases[] = {
        {"frame above 4 GiB (LPAE)", PRESENT | ((uint64_t{1} << 20) + 5), 0x00ABC003, 0x100005003},
        {"the highest frame of a 40-bit LPAE address", PRESENT | 0xFFFFFFF, 0x00001FFF, 0xFFFFFFFFFF},
        {"plain frame, last byte of the page", PRESENT | 0x12345, 0x00001FFF, 0x12345FFF},
        {"flag bits 55 to 63 are not part of the frame", (uint64_t{0x1FF} << 55) | 0x777, 0x00042010, 0x00777010},
        {"the first frame past 4 GiB, first byte", PRESENT | 0x100000, 0x00005000, 0x100000000},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.what);
        write_entry(c.virt, c.entry);
        // An open while one is in place keeps the old descriptor, so each case must close first.
        close_pagemap();
        open_pagemap();
        ASSERT_GE(pagemap_fd(), 0);
        Captured got = capture_output([&] { EXPECT_EQ(virt_to_phys(reinterpret_cast<const void*>(c.virt)), c.phys); });
        EXPECT_EQ(got.err, "");
    }
}

// A failed lookup returns 0 as a whole. The address used has the offset 0xABC, so a lookup that
// merely added the offset to a zero frame would return 0xABC and fail here. An entry of 0 is both
// absent and without a frame, and it must be reported as absent: presence is tested before the
// frame. The largest frame has 55 bits and would need 67 once shifted by 12, so it is refused
// rather than cut.
TEST_F(SyntheticPageMap, EntryWithoutAFrameIsAFailedLookupNotTheOffsetInThePage)
{
    struct Case {
        const char* what;
        uint64_t entry;
        const char* err;
    };
    const Case cases[] = {
        {"frame 0: frames hidden from a reader without CAP_SYS_ADMIN", PRESENT,
         "pagemap: no page frame (reading frames needs CAP_SYS_ADMIN)\n"},
        {"frame 0 with flag bits", PRESENT | (uint64_t{1} << 61) | (uint64_t{1} << 55),
         "pagemap: no page frame (reading frames needs CAP_SYS_ADMIN)\n"},
        {"not present", 0, "pagemap: page not present\n"},
        {"not present, stale bits where a frame would be", 0x12345, "pagemap: page not present\n"},
        {"swapped out: the swap slot where the frame would be", SWAPPED | (0x4321 << 5) | 3,
         "pagemap: page not present\n"},
        {"a frame no machine has, that would not fit 64 bits shifted", PRESENT | ((uint64_t{1} << 55) - 1),
         "pagemap: page frame 0x7fffffffffffff out of range\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_entry(0x00042ABC, c.entry);
        close_pagemap();
        open_pagemap();
        ASSERT_GE(pagemap_fd(), 0);
        Captured got = capture_output([] { EXPECT_EQ(virt_to_phys(reinterpret_cast<const void*>(0x00042ABC)), 0u); });
        EXPECT_EQ(got.err, c.err);
    }
}

TEST(PhysText, PrintsAsPointerConversionBelow4GiBAndInTheSameFormAbove)
{
    // The C library chooses how %p prints null, so the expected text is taken from it instead of
    // being written out.
    char null_text[32];
    snprintf(null_text, sizeof null_text, "%p", static_cast<void*>(nullptr));
    struct Case {
        uint64_t phys;
        std::string text;
    };
    const Case cases[] = {
        {0, null_text},  // a failed lookup, as %p prints it ("(nil)" in the C library of the tests)
        {0x48c4d5a4, "0x48c4d5a4"},
        {0xFFFFFFFF, "0xffffffff"},
        {0x100000000, "0x100000000"},
        {0xFFFFFFFFFF, "0xffffffffff"},
        {UINT64_MAX, "0xffffffffffffffff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(phys_text(c.phys).c_str(), c.text);
        // Zero is covered by the table. Where pointers have 32 bits, a larger value would be cut
        // by the cast and the comparison would mean nothing, so it is left out there.
        if (c.phys != 0 && c.phys <= UINTPTR_MAX) {
            char pointer[32];
            snprintf(pointer, sizeof pointer, "%p", reinterpret_cast<void*>(static_cast<uintptr_t>(c.phys)));
            EXPECT_EQ(phys_text(c.phys).c_str(), std::string(pointer)) << "the text of %p below 4 GiB";
        }
    }
}

TEST_F(SyntheticPageMap, EntryPastTheEndOfTheFileGivesZeroAndAReadMessage)
{
    // The file ends after the entry of page 1, at byte 16, while the address looked up is page
    // 0x800 with its entry at byte 16384. Reading past the end returns 0 bytes and sets no errno,
    // so the expected text also fixes that a short read is reported as an I/O error.
    write_entry(0x1000, 0x55);
    open_pagemap();
    Captured got = capture_output([] { EXPECT_EQ(virt_to_phys(reinterpret_cast<const void*>(0x00800000)), 0u); });
    EXPECT_EQ(got.err, "32bit:fail to read pagemap: Input/output error\n");
}

TEST_F(SyntheticPageMap, SecondOpenSaysSoAndKeepsTheDescriptor)
{
    write_entry(0x1000, 1);
    open_pagemap();
    const int fd = pagemap_fd();
    ASSERT_GE(fd, 0);
    Captured got = capture_output([] { open_pagemap(); });
    EXPECT_EQ(got.out, "pagemap already open\n");
    EXPECT_EQ(pagemap_fd(), fd);
}

TEST_F(SyntheticPageMap, FailedOpenLeavesItClosedAndTheNextOpenTriesAgain)
{
    // The fixture has written no page map yet, so the file does not exist.
    Captured got = capture_output([] { open_pagemap(); });
    EXPECT_LT(pagemap_fd(), 0);
    EXPECT_EQ(got.err, "Failed to open pagemap file: No such file or directory\n");
    write_entry(0x1000, 1);
    open_pagemap();
    EXPECT_GE(pagemap_fd(), 0);
}

TEST_F(SyntheticPageMap, LookupWhileClosedGivesZeroAndOneSeekMessage)
{
    int word = 0;
    // The text is compared whole, so the lookup must stop after the failed seek and not add a read
    // message.
    Captured got = capture_output([&] { EXPECT_EQ(virt_to_phys(&word), 0u); });
    EXPECT_EQ(got.err, "32bit:fail to seek pagemap: Bad file descriptor\n");
}

TEST_F(SyntheticPageMap, CloseMarksItClosed)
{
    write_entry(0x1000, 1);
    open_pagemap();
    close_pagemap();
    EXPECT_EQ(pagemap_fd(), -1);
}

// The lines that carry physical addresses, over memory whose page map
// entries the test writes: a report line of a failing word and a slot line.
class PhysicalAddressLines : public SyntheticPageMap {
protected:
    void SetUp() override
    {
        // The base class runs first in SetUp and last in TearDown, so the log is opened and closed
        // inside the span of the page map fixture.
        SyntheticPageMap::SetUp();
        make_dirs(root_.at("/cache"));
        capture_output([] { log_open(); });
    }
    void TearDown() override
    {
        log_close();
        SyntheticPageMap::TearDown();
    }
    std::string log() const
    {
        // The log is a buffered stream: without the flush, lines just written might not be in the
        // file yet.
        if (FILE* stream = log_stream())
            fflush(stream);
        return root_.read(RUN_LOG_PATH);
    }
};

struct LineCase {
    const char* what;
    uint64_t frame_entry;  // the entry of the page that is looked up
    // Null stands for a failed lookup. Otherwise this is the frame in hex with its own 0x, to
    // which phys_in_line() appends the offset.
    const char* phys;      // what follows "0x" in the line
};

// A frame above 4 GiB, below it, none (frames hidden), a page not present.
const LineCase LINE_CASES[] = {
    {"frame above 4 GiB", PRESENT | 0x1C0042, "0x1c0042"},
    {"frame below 4 GiB", PRESENT | 0x48C4D, "0x48c4d"},
    {"frame 0: no CAP_SYS_ADMIN", PRESENT, nullptr},
    {"page not present", 0, nullptr},
};

// The text that follows "0x" for a case, with the in-page offset of `at`.
std::string phys_in_line(const LineCase& c, const void* at)
{
    if (c.phys == nullptr) {
        char null_text[32];
        snprintf(null_text, sizeof null_text, "%p", static_cast<void*>(nullptr));
        return null_text;  // "(nil)": as a failed lookup always printed
    }
    char text[64];
    // Appending three hex digits equals shifting the frame by 12 bits and adding the offset:
    // 0x48c4d with offset 0x5a4 gives 0x48c4d5a4. The zero padding matters, as offset 0x10 must
    // become 010.
    snprintf(text, sizeof text, "%s%03x", c.phys, static_cast<unsigned>(reinterpret_cast<uintptr_t>(at) & 0xFFF));
    return text;
}

TEST_F(PhysicalAddressLines, ReportLineCarriesTheWholePhysicalAddressOrAFailedLookup)
{
    for (const LineCase& c : LINE_CASES) {
        SCOPED_TRACE(c.what);
        // Read as a little-endian word these bytes are 0x12345678, one nibble away from the
        // intended value passed below. The alignment keeps the word within one page, so one entry
        // is enough.
        alignas(4) static uint8_t word[8] = {0x78, 0x56, 0x34, 0x12};
        if (!write_entries({{word, c.frame_entry}}))
            GTEST_SKIP() << "the temporary directory cannot hold a sparse page map this long";
        close_pagemap();
        open_pagemap();
        // The log grows over the cases, so the new line is checked as an addition to what was
        // there.
        const std::string log_before = log();
        Captured got = capture_output([&] { report_word(Report::INVERT_FILL, "t", word, 0x12345670); });
        char line[256];
        // The format writes 0x and the address text brings its own, so a found frame appears as
        // 0x0x1c0042 followed by the offset.
        snprintf(line, sizeof line,
                 "-t-\tinvert fill failure at addr 0x%s (virt 0x%p) is 0x12345678 (intended 0x12345670)\n",
                 phys_in_line(c, word).c_str(), static_cast<void*>(word));
        EXPECT_EQ(got.out, line);
        EXPECT_EQ(log(), log_before + line);
    }
}

TEST_F(PhysicalAddressLines, SlotLineCarriesTheWholePhysicalAddressesOrFailedLookups)
{
    AliasedArea memory(18);
    uint8_t* const slot = memory.base() + 16;
    // Page 16 of the 18, while the slot lies in page 0, so the two addresses need separate
    // entries.
    uint8_t* const area = memory.base() + 0x10000;
    for (const LineCase& c : LINE_CASES) {
        SCOPED_TRACE(c.what);
        // The area's page one frame above the slot's.
        if (!write_entries({{slot, c.frame_entry}, {area, c.phys != nullptr ? c.frame_entry + 0x10 : c.frame_entry}}))
            GTEST_SKIP() << "the temporary directory cannot hold a sparse page map this long";
        close_pagemap();
        open_pagemap();
        // The area's entry is 0x10 frames above the slot's, matching the 16 pages between them:
        // 0x1c0042 becomes 0x1c0052. PRESENT is masked off because only the frame is printed. With
        // no frame, both lookups fail and the null text stays.
        LineCase area_case = c;
        char area_frame[32];
        if (c.phys != nullptr) {
            snprintf(area_frame, sizeof area_frame, "0x%llx",
                     static_cast<unsigned long long>((c.frame_entry & ~PRESENT) + 0x10));
            area_case.phys = area_frame;
        }
        run_state().cycle_slots = slot_messages_written() + 1;
        const std::string log_before = log();
        Captured got = capture_output([&] { memmain(memory.bytes() - 16, slot, 0, TEST_ALL); });
        // Read after the call, when this slot's message is already counted; the line carries the
        // count before it.
        const unsigned number = slot_messages_written() - 1;
        char line[256];
        snprintf(line, sizeof line,
                 "Slot 0x%02d Allocated=0x%s (virt 0x%p) ,Roundup to=0x%s (virt 0x%p), Running 0 loops\n", number,
                 phys_in_line(c, slot).c_str(), static_cast<void*>(slot), phys_in_line(area_case, area).c_str(),
                 static_cast<void*>(area));
        // Other lines may be logged too, so the line is searched for, but only in the text added
        // by this case.
        EXPECT_NE(log().find(line, log_before.size()), std::string::npos) << log().substr(log_before.size());
    }
}

TEST_F(SyntheticPageMap, AddressesInOnePageDifferAsTheirVirtualAddressesDo)
{
    write_entry(0x00ABC000, PRESENT | 0x1C0042);
    open_pagemap();
    const uint64_t first = virt_to_phys(reinterpret_cast<const void*>(0x00ABC010));
    const uint64_t second = virt_to_phys(reinterpret_cast<const void*>(0x00ABCFF3));
    EXPECT_EQ(first, 0x1C0042010u);
    EXPECT_EQ(second - first, 0xFF3u - 0x10u);
}

TEST(RealPageMap, AddressesInOnePageDifferAsTheirVirtualAddressesDo)
{
    // Under the user-mode emulator the page map is the emulator's, whose
    // entries at our addresses are not our pages.
    if (real_page_map_refusal() != nullptr)
        GTEST_SKIP() << real_page_map_refusal();
    EngineEnv env;
    AliasedArea area(1);
    const uint64_t first = virt_to_phys(area.base() + 0x10);
    const uint64_t second = virt_to_phys(area.base() + 0xFF3);
    // Two failed lookups would differ by 0, so this also shows that translation took place.
    EXPECT_EQ(second - first, 0xFF3u - 0x10u);
    EXPECT_EQ(first, expected_phys(area.base() + 0x10));
}

TEST(RealPageMap, AliasesOfOnePageShareItsFrame)
{
    if (real_page_map_refusal() != nullptr)
        GTEST_SKIP() << real_page_map_refusal();
    EngineEnv env;
    AliasedArea area(3, {{0, 2}});
    const uint64_t alias = virt_to_phys(area.page(0) + 0x124);
    // Failed lookups return 0 for both aliases and would compare equal, so a real frame is
    // required first.
    EXPECT_NE(alias & ~uint64_t{0xFFF}, 0u);
    EXPECT_EQ(alias, virt_to_phys(area.page(2) + 0x124));
    // Page 1 is not aliased; a lookup that gave every page the same frame would fail here.
    EXPECT_NE(virt_to_phys(area.page(1) + 0x124), alias);
}

}  // namespace
