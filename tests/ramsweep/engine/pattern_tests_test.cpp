// The fill tests and the bus tests on real memory: clean, and with two pages
// of the area aliased to one.
#include "ramsweep/engine/pattern_tests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_support.h"
#include "ramsweep/engine/lfsr.h"

namespace {

// Used both to run the random value test and to build the values expected from it; the two must
// agree.
constexpr uint32_t SEED = 0x7DA4C39E;

// The values the random value test writes: word w gets value[w].
std::vector<uint32_t> lfsr_values(uint32_t seed, uint32_t words)
{
    // The seed itself is not in the list: values[0] is one step after it.
    std::vector<uint32_t> values;
    uint32_t x = seed;
    for (uint32_t w = 0; w < words; ++w)
        values.push_back(x = ddr_lfsr_next(x));
    return values;
}

// One row for each fill test, so that the same checks run over all of them. run returns null on
// success and otherwise a failing word.
struct FillTest {
    const char* name;
    std::function<void*(uint8_t*, uint32_t)> run;
    // Every word's value after a clean run.
    std::function<uint32_t(uint32_t index)> final_word;
};

const std::vector<uint32_t>& random_values()
{
    // Built once, on first use. 16384 values cover the 16-page area of the aliasing tests, the
    // largest used here; an index beyond that would read past the end.
    static const std::vector<uint32_t> values = lfsr_values(SEED, 16384);
    return values;
}

// The expected final words are complements, because each test checks its fill, writes the inverse
// and leaves that behind: word 0 of the arithmetic test is filled with 1 and ends as 0xFFFFFFFE.
const FillTest FILL_TESTS[] = {
    {"arithmetic", [](uint8_t* s, uint32_t n) { return ddr_arithmatic_sequence_test(s, n); },
     [](uint32_t i) { return ~(i + 1); }},
    {"specific", [](uint8_t* s, uint32_t n) { return ddr_specific_value_test(s, n, 0x55555555); },
     [](uint32_t) { return 0xAAAAAAAAu; }},
    {"random", [](uint8_t* s, uint32_t n) { return ddr_random_value_test(s, n, SEED); },
     [](uint32_t i) { return ~random_values()[i]; }},
};

struct Placement {
    uint32_t offset;  // from a page boundary
    uint32_t length;
};
// Starts on, 2 bytes past and 3 bytes past a word boundary; whole blocks of
// words, a partial block, and 1 to 3 trailing bytes.
const Placement PLACEMENTS[] = {{0, 12000}, {2, 12001}, {3, 4 * 1027 + 2}, {0, 4 * 8 * 100}, {2, 4 * 13 + 3}};

// Checks both sides of the contract: each whole word in the range ends with the inverted value,
// and no byte outside those words changes.
TEST(FillTests, CleanMemoryPassesSilentlyAndEndsAsExpected)
{
    for (const FillTest& test : FILL_TESTS) {
        for (const Placement& place : PLACEMENTS) {
            SCOPED_TRACE(std::string(test.name) + " offset " + std::to_string(place.offset) + " length " +
                         std::to_string(place.length));
            EngineEnv env;
            AliasedArea area(4);
            // A known byte everywhere makes a write outside the range visible afterwards.
            memset(area.base(), SENTINEL, area.bytes());
            uint8_t* const start = area.base() + place.offset;
            void* result = nullptr;
            Captured got = capture_output([&] { result = test.run(start, place.length); });
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(got.out, "");
            EXPECT_EQ(env.log(), "");
            // Integer division drops the trailing bytes: 12001 bytes are 3000 words, and the last
            // byte belongs to the untouched part.
            const uint32_t words = place.length / 4;
            for (uint32_t i = 0; i < words; ++i)
                ASSERT_EQ(peek(start + 4 * i), test.final_word(i)) << "word " << i;
            // Covers the bytes before the start, the 1 to 3 trailing bytes of the length and the
            // rest of the pages.
            for (uint8_t* p = area.base(); p < area.base() + area.bytes(); ++p) {
                if (p < start || p >= start + 4 * words) {
                    ASSERT_EQ(*p, SENTINEL) << "byte at " << (p - start) << " from the start";
                }
            }
        }
    }
}

TEST(FillTests, RandomValueTestWritesTheStepAfterTheSeedFirst)
{
    AliasedArea area(1);
    // 8 bytes are two words, enough to show that the first is one step from the seed and the
    // second continues from the first.
    ddr_random_value_test(area.base(), 8, SEED);
    EXPECT_EQ(peek(area.base()), ~ddr_lfsr_next(SEED));
    EXPECT_EQ(peek(area.base() + 4), ~ddr_lfsr_next(ddr_lfsr_next(SEED)));
}

// Pages 3 and 5 of a 16-page area are one page: whatever is written to one
// shows in the other.
class AliasedPages : public ::testing::Test {
protected:
    static constexpr uint32_t LOW = 3;
    static constexpr uint32_t HIGH = 5;
    // Distance in words between a word and its alias: 2 pages of 1024 words, so word 3072 and word
    // 5120 share memory.
    static constexpr uint32_t SHIFT_WORDS = (HIGH - LOW) * PAGE / 4;
    EngineEnv env_;
    AliasedArea area_{16, {{LOW, HIGH}}};
    // offset moves the whole grid of words, for runs that do not start on a word boundary.
    uint8_t* word(uint32_t index, uint32_t offset = 0) const { return area_.base() + offset + 4 * index; }
    static uint32_t first_word(uint32_t page) { return page * PAGE / 4; }

    // A report goes to stdout and to the run log with the same text, and nothing else may appear
    // in either.
    void expect_report_lines(const Captured& got, const std::string& expected)
    {
        EXPECT_EQ(got.out, expected);
        EXPECT_EQ(env_.log(), expected);
    }
};

// The fill runs upwards, so page 5 overwrites page 3: word 3072 should hold 3073 but holds 5121.
// The check stops at this first fault, which is why one line is expected and not 1024.
TEST_F(AliasedPages, ArithmeticTestReportsTheFirstWordOfTheLowerAliasAndStops)
{
    const uint32_t bad = first_word(LOW);
    void* result = nullptr;
    Captured got = capture_output([&] { result = ddr_arithmatic_sequence_test(area_.base(), area_.bytes()); });
    EXPECT_EQ(result, word(bad));
    // The word holds the value written through its alias.
    expect_report_lines(
        got, report_line(Line::FILL, "ddr_arithmatic_sequence_test", word(bad), bad + SHIFT_WORDS + 1, bad + 1));
    EXPECT_EQ(peek(word(bad - 1)), ~bad) << "words before the fault are inverted";
    // Word 5130 still holds 5131. Had the pass gone on after the fault, this word would be
    // inverted.
    EXPECT_EQ(peek(word(bad + SHIFT_WORDS + 10)), bad + SHIFT_WORDS + 11) << "later words stay as filled";
}

TEST_F(AliasedPages, ArithmeticTestTwoBytesPastAWordBoundary)
{
    // Words straddle the pages; the first one wholly inside the lower alias
    // is the first to differ.
    const uint32_t bad = first_word(LOW);
    void* result = nullptr;
    // Starting 2 bytes in, the length is cut by 4 so that the last word still ends inside the
    // area.
    Captured got = capture_output([&] { result = ddr_arithmatic_sequence_test(word(0, 2), area_.bytes() - 4); });
    EXPECT_EQ(result, word(bad, 2));
    expect_report_lines(
        got, report_line(Line::FILL, "ddr_arithmatic_sequence_test", word(bad, 2), bad + SHIFT_WORDS + 1, bad + 1));
}

// Both aliases are filled with the same value, so the lower page checks out and is then inverted.
// The upper page therefore reads 0xAAAAAAAA when its turn comes. Writing the inverse there changes
// nothing, so the last pass finds no fault.
TEST_F(AliasedPages, SpecificValueTestReportsEveryWordOfTheUpperAlias)
{
    void* result = nullptr;
    Captured got = capture_output([&] { result = ddr_specific_value_test(area_.base(), area_.bytes(), 0x55555555); });
    // The lower page's inversion reaches the upper page before it is checked.
    std::string expected;
    for (uint32_t i = first_word(HIGH); i < first_word(HIGH + 1); ++i)
        expected += report_line(Line::FILL, "ddr_specific_value_test", word(i), 0xAAAAAAAA, 0x55555555);
    expect_report_lines(got, expected);
    // This test goes on after a fault and returns the last failing word, 6143 here.
    EXPECT_EQ(result, word(first_word(HIGH + 1) - 1));
}

// Page 5 is filled last, so page 3 first reads the values of page 5. Page 3 is then written with
// its own inverse, which is what page 5 reads in the same pass. Page 5 writes its inverse last, so
// in the final pass only page 3 is wrong. That makes three groups of 1024 lines, in this order.
TEST_F(AliasedPages, RandomValueTestReportsBothAliasesThenTheLowerOneInverted)
{
    void* result = nullptr;
    Captured got = capture_output([&] { result = ddr_random_value_test(area_.base(), area_.bytes(), SEED); });
    const std::vector<uint32_t>& x = random_values();
    std::string expected;
    for (uint32_t i = first_word(LOW); i < first_word(LOW + 1); ++i)
        expected += report_line(Line::FILL, "ddr_random_value_test", word(i), x[i + SHIFT_WORDS], x[i]);
    for (uint32_t i = first_word(HIGH); i < first_word(HIGH + 1); ++i)
        expected += report_line(Line::FILL, "ddr_random_value_test", word(i), ~x[i - SHIFT_WORDS], x[i]);
    for (uint32_t i = first_word(LOW); i < first_word(LOW + 1); ++i)
        expected += report_line(Line::INVERT_FILL, "ddr_random_value_test", word(i), ~x[i + SHIFT_WORDS], ~x[i]);
    expect_report_lines(got, expected);
    // The last fault reported is in the lower page, so the result is word 4095, although higher
    // words failed earlier.
    EXPECT_EQ(result, word(first_word(LOW + 1) - 1));
}

TEST_F(AliasedPages, ReportsOfBothAliasesShowOneFrame)
{
    if (real_page_map_refusal() != nullptr)
        GTEST_SKIP() << real_page_map_refusal();
    Captured got = capture_output([&] { ddr_random_value_test(area_.base(), area_.bytes(), SEED); });
    const std::vector<std::string> lines = lines_of(got.out);
    // The line numbers used below rely on all three groups being complete.
    ASSERT_EQ(lines.size(), 3 * PAGE / 4);
    // Line j reports word j of the lower page, line 1024 + j word j of the upper one.
    for (uint32_t j : {0u, 1u, 517u, 1023u}) {
        const std::string low = lines[j];
        const std::string high = lines[PAGE / 4 + j];
        // Cuts out the text from "addr 0x" up to the virtual address, which differs between the
        // aliases and must not be compared.
        const std::string phys_low = low.substr(low.find("addr 0x"), low.find(" (virt") - low.find("addr 0x"));
        const std::string phys_high = high.substr(high.find("addr 0x"), high.find(" (virt") - high.find("addr 0x"));
        EXPECT_EQ(phys_low, phys_high);
        // Two failed lookups would print the same text and pass the comparison above.
        EXPECT_NE(phys_low, "addr 0x(nil)");
    }
}

TEST(AddressBus, CleanMemoryPassesSilentlyAndTouchesOnlyWordZeroAndThePowersOfTwo)
{
    for (uint32_t offset : {0u, 2u}) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        EngineEnv env;
        // One page more than the tested length, so that the run starting 2 bytes in still fits.
        AliasedArea area(17);
        memset(area.base(), SENTINEL, area.bytes());
        uint8_t* const start = area.base() + offset;
        const uint32_t length = 16 * PAGE;  // 16384 words: offsets 1 … 8192
        void* result = nullptr;
        Captured got = capture_output([&] { result = ramSweepAddressBus(start, length); });
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(env.log(), "");
        std::vector<uint32_t> written = {0};
        for (uint32_t o = 1; o <= 8192; o <<= 1)
            written.push_back(o);
        for (uint32_t w : written)
            EXPECT_EQ(peek(start + 4 * w), 0xAAAAAAAAu) << "word " << w;
        // An image of the whole area with only the expected words changed; comparing it finds a
        // stray write at any other place.
        std::vector<uint8_t> expected(area.bytes(), SENTINEL);
        for (uint32_t w : written)
            poke(expected.data() + offset + 4 * w, 0xAAAAAAAA);
        EXPECT_EQ(memcmp(expected.data(), area.base(), area.bytes()), 0);
    }
}

// Words 0 and 2048 are the same memory, so 0x55555555 written to word 0 replaces the 0xAAAAAAAA
// expected in word 2048. No other power of two falls on an alias of a word the test uses.
TEST(AddressBus, WordZeroAliasedWithAPowerOfTwoIsStuckHigh)
{
    EngineEnv env;
    AliasedArea area(16, {{0, 2}});
    uint8_t* const shorted = area.base() + 2 * PAGE;  // word 2048
    void* result = nullptr;
    Captured got = capture_output([&] { result = ramSweepAddressBus(area.base(), area.bytes()); });
    EXPECT_EQ(result, shorted);
    const std::string line = report_line(Line::STUCK_HIGH, "ramSweepAddressBus", shorted, 0x55555555, 0xAAAAAAAA);
    EXPECT_EQ(got.out, line);
    EXPECT_EQ(env.log(), line);
}

// Words 1024 and 2048 share memory while word 0 stays separate. Writing 0x55555555 to word 1024
// shows in word 2048. The two outputs differ on purpose: the return value is the word under test,
// the report names the word that changed.
TEST(AddressBus, TwoPowersOfTwoAliasedAreAShortReportedAtTheOtherWord)
{
    EngineEnv env;
    AliasedArea area(16, {{1, 2}});
    void* result = nullptr;
    Captured got = capture_output([&] { result = ramSweepAddressBus(area.base(), area.bytes()); });
    EXPECT_EQ(result, area.page(1)) << "the word under test, 1024";
    const std::string line = report_line(Line::STUCK_SHORT, "ramSweepAddressBus", area.page(2), 0x55555555, 0xAAAAAAAA);
    EXPECT_EQ(got.out, line);
    EXPECT_EQ(env.log(), line);
}

// A result of 0 means that no pattern failed. The patterns are single bits from bit 0 up to bit
// 31, so 0x80000000 is what remains in the word, also when it lies 2 bytes past a word boundary.
TEST(DataBus, GoodWordPassesAndKeepsTheLastPattern)
{
    AliasedArea area(1);
    for (uint32_t offset : {0u, 2u}) {
        EXPECT_EQ(ramSweepDataBus(area.base() + offset), 0u);
        EXPECT_EQ(peek(area.base() + offset), 0x80000000u);
    }
}

}  // namespace
