/*
 * Checks a memory test that places two reference tables in a buffer, copies them around and
 * compares the words that arrive, by its return value, printed lines and log. The fixture fills a
 * larger area with a sentinel byte, so stray writes past the footprint show up. Faults come in two
 * ways: a damaged table passed with the unchanged checksum, or a block copy that spoils one word.
 * That copy keeps its state in statics, which a test must reset before a run.
 */
#include "ramsweep/engine/table_value_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine_support.h"
#include "files.h"
#include "ramsweep/engine/pagemap.h"

namespace {

constexpr uint8_t SENTINEL = 0xEE;
// The division rounds down, so two extra pages leave more than one page past the footprint for the
// sentinel check.
constexpr uint32_t AREA_PAGES = TABLE_TEST_FOOTPRINT / PAGE + 2;

bool holds_table(const uint8_t* at, const ReferenceTable& table) { return memcmp(at, table.data(), 4096) == 0; }

class TableTest : public ::testing::Test {
protected:
    void SetUp() override { memset(area_.base(), SENTINEL, area_.bytes()); }
    // Passing the area's base checks the whole area; passing the end of the footprint checks just
    // the surplus behind it.
    bool untouched_from(const uint8_t* from) const
    {
        for (const uint8_t* p = from; p < area_.base() + area_.bytes(); ++p)
            if (*p != SENTINEL)
                return false;
        return true;
    }
    EngineEnv env_;
    AliasedArea area_{AREA_PAGES};
};

TEST_F(TableTest, CleanShareReturnsZeroSilentlyAndStaysWithinItsFootprint)
{
    for (uint32_t offset : {0u, 2u}) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        uint8_t* const start = area_.base() + offset;
        int result = -1;
        Captured got = capture_output([&] { result = ddr_table_value_test(start, TABLE_TEST_FOOTPRINT); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(env_.log(), "");
        // Both tables use the same places, so after a full run the source place and the last copy,
        // shifted by 64 bytes, hold table 1.
        EXPECT_TRUE(holds_table(start + TABLE_OFFSET, REFERENCE_TABLES[1])) << "table 1 is placed last";
        EXPECT_TRUE(holds_table(start + TABLE_COPY_LENGTH + 64 + TABLE_OFFSET, REFERENCE_TABLES[1]));
        EXPECT_TRUE(untouched_from(start + TABLE_TEST_FOOTPRINT));
    }
}

TEST_F(TableTest, ShareShorterThanTheFootprintIsNotTouched)
{
    int result = -1;
    // One byte too few is enough to skip the test, and the skip returns 0 just as a pass does.
    Captured got = capture_output([&] { result = ddr_table_value_test(area_.base(), TABLE_TEST_FOOTPRINT - 1); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(untouched_from(area_.base()));
}

TEST_F(TableTest, CrcCheckPassesBothReferenceTables)
{
    for (unsigned t = 0; t < 2; ++t) {
        // Here 1 means the checksum matched, whereas table_value_test returns a failure count with
        // 0 for a pass.
        EXPECT_EQ(ddr_table_crc_check(area_.base() + 2, REFERENCE_TABLES[t].data(), REFERENCE_CRCS[t]), 1);
        EXPECT_TRUE(holds_table(area_.base() + 2, REFERENCE_TABLES[t]));
    }
}

TEST_F(TableTest, CrcCheckOfATableWithOneBitChangedReports)
{
    ReferenceTable damaged = REFERENCE_TABLES[0];
    // Flips one bit in word 333 while the expected checksum stays that of the intact table, so the
    // two must differ.
    damaged[333] ^= 1u << 17;
    int result = -1;
    Captured got =
        capture_output([&] { result = ddr_table_crc_check(area_.base(), damaged.data(), REFERENCE_CRCS[0]); });
    EXPECT_EQ(result, 0);
    const std::string line = checksum_line(reference_table_crc(damaged), REFERENCE_CRCS[0]);
    EXPECT_EQ(got.out, line);
    EXPECT_EQ(env_.log(), line);
}

TEST_F(TableTest, FailedChecksumCountsOneFailureAndSkipsThatTablesCopies)
{
    ReferenceTable damaged = REFERENCE_TABLES[1];
    damaged[1000] ^= 1u;
    // Only table 1 is damaged; memcpy copies faithfully, so the checksum is the one thing that can
    // fail.
    const TableTestSetup setup = {{REFERENCE_TABLES[0].data(), damaged.data()}, REFERENCE_CRCS, memcpy};
    int result = -1;
    Captured got = capture_output([&] { result = table_value_test(area_.base(), TABLE_TEST_FOOTPRINT, setup); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(got.out, checksum_line(reference_table_crc(damaged), REFERENCE_CRCS[1]));
    EXPECT_TRUE(holds_table(area_.base() + TABLE_OFFSET, damaged));
    // The last copy made is still table 0's.
    EXPECT_TRUE(holds_table(area_.base() + TABLE_COPY_LENGTH + 64 + TABLE_OFFSET, REFERENCE_TABLES[0]));
}

// A block copy that drops bit 3 of one word of the table in one copy.
struct LossyCopy {
    static inline int calls = 0;
    // -1 matches no call, because `calls` counts up from 0.
    static inline int lossy_call = -1;
    static inline uint32_t byte_offset = 0;
    static void* copy(void* destination, const void* source, size_t length)
    {
        memcpy(destination, source, length);
        // The index is compared before it is incremented, so the first copy is number 0.
        if (calls++ == lossy_call) {
            uint8_t* word = static_cast<uint8_t*>(destination) + TABLE_OFFSET + byte_offset;
            poke(word, peek(word) ^ 8u);
        }
        return destination;
    }
};

TEST_F(TableTest, WordThatArrivesWrongInOneCopyIsReportedOnceAndLaterCopiesGoOn)
{
    struct Case {
        int lossy_call;  // 0 … 23: table 0's twelve copies, then table 1's
        uint32_t byte_offset;
        unsigned table;
        uint32_t shift;
    };
    // Numbers 0 and 4 are copies of table 0; 18 and 23 are copies 6 and 11 of table 1. Offsets 0
    // and 0xFFC are the first and last words of a 4096-byte table.
    const Case cases[] = {{4, 0x124, 0, 16}, {0, 0, 0, 8}, {23, 0xFFC, 1, 64}, {18, 0x800, 1, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE("copy " + std::to_string(c.lossy_call));
        // Without this reset the count would run on from the previous case and `lossy_call` would
        // never match again.
        LossyCopy::calls = 0;
        LossyCopy::lossy_call = c.lossy_call;
        LossyCopy::byte_offset = c.byte_offset;
        const TableTestSetup setup = {
            {REFERENCE_TABLES[0].data(), REFERENCE_TABLES[1].data()}, REFERENCE_CRCS, LossyCopy::copy};
        // The log grows over the cases, so the new line is expected behind what was there before.
        const std::string log_before = env_.log();
        int result = -1;
        Captured got = capture_output([&] { result = table_value_test(area_.base(), TABLE_TEST_FOOTPRINT, setup); });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(LossyCopy::calls, 24);
        const uint32_t placed = REFERENCE_TABLES[c.table][c.byte_offset / 4];
        // The copy block starts TABLE_COPY_LENGTH + shift into the area, and the table lies
        // TABLE_OFFSET into the block.
        const uint8_t* const copy_word = area_.base() + TABLE_COPY_LENGTH + c.shift + TABLE_OFFSET + c.byte_offset;
        const std::string line = table_fill_line(copy_word, c.table, c.byte_offset, placed ^ 8u, placed);
        EXPECT_EQ(got.out, line);
        EXPECT_EQ(env_.log(), log_before + line);
    }
}

// The copy's word above 4 GiB, and with a page map entry that holds no frame.
TEST_F(TableTest, FillLineCarriesTheWholePhysicalAddressOrAFailedLookup)
{
    struct Case {
        const char* what;
        uint64_t entry;
        const char* phys;  // after "0x", without the offset in the page; null: the failed lookup
    };
    // In a Linux page map entry bit 63 marks a present page and the low bits hold the frame
    // number. Frame 0x1C0042 with 4 KiB pages starts at 0x1C0042000, above 4 GiB. The kernel shows
    // frame 0 to readers without the capability, so that counts as a failed lookup.
    const Case cases[] = {
        {"frame above 4 GiB", (uint64_t{1} << 63) | 0x1C0042, "0x1c0042"},
        {"frame 0: no CAP_SYS_ADMIN", uint64_t{1} << 63, nullptr},
        {"page not present", 0, nullptr},
    };
    const uint32_t byte_offset = 0x124;
    uint8_t* const copy_word = area_.base() + TABLE_COPY_LENGTH + 8 + TABLE_OFFSET + byte_offset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRoot fixture;
        const std::string map = fixture.at("/proc/" + std::to_string(getpid()) + "/pagemap");
        write_file(map, "");
        uint8_t bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<uint8_t>(c.entry >> (8 * i));
        const int fd = open(map.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The map has 8 bytes per virtual page: address 0x7F0000001000 is page 0x7F0000001, whose
        // entry lies at 0x3F80000008.
        const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(copy_word) >> 12) * 8;
        // Writing this far past the end leaves a hole; a file system with a smaller file size
        // limit refuses it, and the test is skipped.
        const bool written = pwrite(fd, bytes, sizeof bytes, at) == 8;
        close(fd);
        if (!written)
            GTEST_SKIP() << "the temporary directory cannot hold a sparse page map this long";
        // Reopening has to come after the entry is written and before the run, so that the lookup
        // reads the fixture's map.
        close_pagemap();
        open_pagemap();

        LossyCopy::calls = 0;
        LossyCopy::lossy_call = 0;
        LossyCopy::byte_offset = byte_offset;
        const TableTestSetup setup = {
            {REFERENCE_TABLES[0].data(), REFERENCE_TABLES[1].data()}, REFERENCE_CRCS, LossyCopy::copy};
        Captured got = capture_output([&] { table_value_test(area_.base(), TABLE_TEST_FOOTPRINT, setup); });
        close_pagemap();
        char phys[32];
        // A found frame is followed by the three hex digits of the offset in the page. A failed
        // lookup prints as a null pointer, formatted here by the same C library since its spelling
        // varies.
        if (c.phys != nullptr)
            snprintf(phys, sizeof phys, "%s%03x", c.phys,
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(copy_word) & 0xFFF));
        else
            snprintf(phys, sizeof phys, "%p", static_cast<void*>(nullptr));
        const uint32_t placed = REFERENCE_TABLES[0][byte_offset / 4];
        char line[256];
        snprintf(line, sizeof line,
                 "-ddr_table_value_test-\tfill failure at addr 0x%s (virt 0x%p, tbl 0x00000000 byte offset "
                 "0x%08x) is 0x%08x (intended 0x%08x)\n",
                 phys, static_cast<void*>(copy_word), byte_offset, placed ^ 8u, placed);
        EXPECT_EQ(got.out, line);
    }
}

}  // namespace
