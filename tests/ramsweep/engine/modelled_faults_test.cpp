// Faults that real memory cannot be made to show on purpose: a bit that will
// not set, a one-way short, and which words the address bus test touches on
// areas too large to allocate here. The walks are the engine's own, over a
// model of the memory.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <set>
#include <string>

#include "engine_support.h"
#include "fault_models.h"
#include "ramsweep/engine/pattern_walks.h"

namespace {

using namespace pattern_walk;

// The value the random value test fills word `index` with (seed 0x7DA4C39E).
uint32_t random_value_of_word(uint32_t index)
{
    uint32_t x = 0x7DA4C39E;
    for (uint32_t i = 0; i <= index; ++i)
        x = ddr_lfsr_next(x);
    return x;
}

class Faulty : public ::testing::Test {
protected:
    void SetUp() override { FaultyWords::reset(); }
    void TearDown() override { FaultyWords::reset(); }
    EngineEnv env_;
    AliasedArea area_{4};
};

TEST_F(Faulty, DataBusReturnsTheFirstPatternThatDoesNotReadBack)
{
    struct Case {
        uint32_t mask, value, returned;
    };
    const Case cases[] = {
        {1u << 5, 0, 0x20},         // bit 5 cannot be set
        {1u << 31, 0, 0x80000000},  // the last pattern
        {1u << 0, 0, 0x1},          // the first pattern
        {1u << 9, 1u << 9, 0x1},    // bit 9 stuck high fails the first pattern
    };
    for (const Case& c : cases) {
        FaultyWords::stuck_word = area_.base() + 2;
        FaultyWords::stuck_mask = c.mask;
        FaultyWords::stuck_value = c.value;
        EXPECT_EQ(data_bus<FaultyWords>(area_.base() + 2), c.returned);
    }
    FaultyWords::reset();
    EXPECT_EQ(data_bus<FaultyWords>(area_.base() + 2), 0u);
}

TEST_F(Faulty, AddressLineThatPullsWordZeroIsStuckLowAtTheTestedWord)
{
    uint8_t* const tested = area_.base() + 4 * 64;
    FaultyWords::short_from = tested;
    FaultyWords::short_to = area_.base();
    uint8_t* result = nullptr;
    Captured got = capture_output([&] { result = address_bus<FaultyWords>(area_.base(), area_.bytes()); });
    EXPECT_EQ(result, tested);
    const std::string line = report_line(Line::STUCK_LOW, "ramSweepAddressBus", tested, 0x55555555, 0x55555555);
    EXPECT_EQ(got.out, line);
    EXPECT_EQ(env_.log(), line);
}

TEST_F(Faulty, ArithmeticInverseThatLosesABitIsAnInvertFill)
{
    uint8_t* const bad = area_.base() + 4 * 700;
    FaultyWords::stuck_word = bad;
    FaultyWords::stuck_mask = 1u << 31;  // i + 1 never has it, ~(i + 1) always
    uint8_t* result = nullptr;
    Captured got = capture_output([&] { result = arithmetic_sequence<FaultyWords>(area_.base(), area_.bytes()); });
    EXPECT_EQ(result, bad);
    const std::string line =
        report_line(Line::INVERT_FILL, "ddr_arithmatic_sequence_test", bad, ~701u & 0x7FFFFFFF, ~701u);
    EXPECT_EQ(got.out, line);
    EXPECT_EQ(env_.log(), line);
}

TEST_F(Faulty, SpecificValueWordStuckAtZeroIsReportedInBothPasses)
{
    uint8_t* const bad = area_.base() + 4 * 33 + 2;
    FaultyWords::stuck_word = bad;
    FaultyWords::stuck_mask = 0xFFFFFFFF;
    FaultyWords::stuck_value = 0;
    uint8_t* result = nullptr;
    Captured got =
        capture_output([&] { result = specific_value<FaultyWords>(area_.base() + 2, area_.bytes() - 4, 0x55555555); });
    EXPECT_EQ(result, bad);
    const std::string lines = report_line(Line::FILL, "ddr_specific_value_test", bad, 0, 0x55555555) +
                              report_line(Line::INVERT_FILL, "ddr_specific_value_test", bad, 0, 0xAAAAAAAA);
    EXPECT_EQ(got.out, lines);
    EXPECT_NE(got.out.find(") is 0x       0 (intended 0x55555555)\n"), std::string::npos)
        << "the fill line pads with blanks";
    EXPECT_EQ(env_.log(), lines);
}

TEST_F(Faulty, RandomValueWordWithAStuckBitIsReportedWhereTheValueNeedsIt)
{
    uint8_t* const bad = area_.base() + 4 * 5;
    FaultyWords::stuck_word = bad;
    FaultyWords::stuck_mask = 0xFFFFFFFF;
    FaultyWords::stuck_value = 0x12345678;
    const uint32_t x = random_value_of_word(5);
    uint8_t* result = nullptr;
    Captured got = capture_output([&] { result = random_value<FaultyWords>(area_.base(), area_.bytes(), 0x7DA4C39E); });
    EXPECT_EQ(result, bad);
    EXPECT_EQ(got.out, report_line(Line::FILL, "ddr_random_value_test", bad, 0x12345678, x) +
                           report_line(Line::INVERT_FILL, "ddr_random_value_test", bad, 0x12345678, ~x));
}

// The fill loops run in unrolled blocks of 32 words with a plain loop for the
// rest, so each place in a block is code of its own: a fault at every word
// of two blocks and a tail, each test on an area that starts 2 bytes past a
// word boundary, must be reported at that word with its own values.
TEST_F(Faulty, FaultAtEveryPlaceOfABlockIsReportedAtItsWord)
{
    constexpr uint32_t WORDS = 2 * 32 + 7;
    uint8_t* const start = area_.base() + 2;
    struct Case {
        const char* name;
        uint32_t mask, value;  // the failing word's stuck bits
        uint8_t* (*run)(uint8_t* start, uint32_t length);
        std::string (*lines)(const uint8_t* word, uint32_t index, uint32_t random);
    };
    const Case cases[] = {
        {"arithmetic, fill check", 1u << 30, 1u << 30,
         [](uint8_t* s, uint32_t n) { return arithmetic_sequence<FaultyWords>(s, n); },
         [](const uint8_t* w, uint32_t i, uint32_t) {
             return report_line(Line::FILL, "ddr_arithmatic_sequence_test", w, (i + 1) | 1u << 30, i + 1);
         }},
        {"arithmetic, inverse check", 1u << 31, 0,
         [](uint8_t* s, uint32_t n) { return arithmetic_sequence<FaultyWords>(s, n); },
         [](const uint8_t* w, uint32_t i, uint32_t) {
             return report_line(Line::INVERT_FILL, "ddr_arithmatic_sequence_test", w, ~(i + 1) & 0x7FFFFFFF, ~(i + 1));
         }},
        {"specific", 0xFFFFFFFF, 0,
         [](uint8_t* s, uint32_t n) { return specific_value<FaultyWords>(s, n, 0x55555555); },
         [](const uint8_t* w, uint32_t, uint32_t) {
             return report_line(Line::FILL, "ddr_specific_value_test", w, 0, 0x55555555) +
                    report_line(Line::INVERT_FILL, "ddr_specific_value_test", w, 0, 0xAAAAAAAA);
         }},
        {"random", 0xFFFFFFFF, 0x12345678,
         [](uint8_t* s, uint32_t n) { return random_value<FaultyWords>(s, n, 0x7DA4C39E); },
         [](const uint8_t* w, uint32_t, uint32_t x) {
             return report_line(Line::FILL, "ddr_random_value_test", w, 0x12345678, x) +
                    report_line(Line::INVERT_FILL, "ddr_random_value_test", w, 0x12345678, ~x);
         }},
    };
    for (const Case& c : cases) {
        for (uint32_t index = 0; index < WORDS; ++index) {
            SCOPED_TRACE(std::string(c.name) + ", word " + std::to_string(index));
            uint8_t* const bad = start + 4 * index;
            FaultyWords::stuck_word = bad;
            FaultyWords::stuck_mask = c.mask;
            FaultyWords::stuck_value = c.value;
            uint8_t* result = nullptr;
            Captured got = capture_output([&] { result = c.run(start, 4 * WORDS + 1); });
            EXPECT_EQ(result, bad);
            EXPECT_EQ(got.out, c.lines(bad, index, random_value_of_word(index)));
        }
    }
}

// A word that reads wrong once, at every place of two blocks and a tail:
// - in the pass that reads a word and then writes it (its first read), the
//   report must come before the write: its own read of the word then finds
//   the value filled, not the complement written after;
// - in the pass that only reads (its second read), the fault must be
//   reported though the report's own read finds the word right: the check
//   works from the values it read, never from a second look.
TEST(Flickering, WordThatReadsWrongOnceIsReportedWithWhatTheWordHeldThen)
{
    constexpr uint32_t WORDS = 2 * 32 + 7;
    EngineEnv env;
    AliasedArea area(4);
    uint8_t* const start = area.base() + 2;
    struct Case {
        const char* name;
        uint8_t* (*run)(uint8_t* start, uint32_t length);
        const char* test;
        uint32_t (*filled)(uint32_t index, uint32_t random);  // the value the first pass writes
    };
    const Case cases[] = {
        {"arithmetic", [](uint8_t* s, uint32_t n) { return arithmetic_sequence<FlickeringWords>(s, n); },
         "ddr_arithmatic_sequence_test", [](uint32_t i, uint32_t) { return i + 1; }},
        {"specific", [](uint8_t* s, uint32_t n) { return specific_value<FlickeringWords>(s, n, 0x55555555); },
         "ddr_specific_value_test", [](uint32_t, uint32_t) { return 0x55555555u; }},
        {"random", [](uint8_t* s, uint32_t n) { return random_value<FlickeringWords>(s, n, 0x7DA4C39E); },
         "ddr_random_value_test", [](uint32_t, uint32_t x) { return x; }},
    };
    for (const Case& c : cases) {
        for (int wrong_read : {1, 2}) {
            for (uint32_t index = 0; index < WORDS; ++index) {
                SCOPED_TRACE(std::string(c.name) + (wrong_read == 1 ? ", read then write" : ", read only") + ", word " +
                             std::to_string(index));
                uint8_t* const bad = start + 4 * index;
                const uint32_t filled = c.filled(index, random_value_of_word(index));
                FlickeringWords::reset(bad, wrong_read, 1u << (index % 32));
                uint8_t* result = nullptr;
                Captured got = capture_output([&] { result = c.run(start, 4 * WORDS + 1); });
                FlickeringWords::reset();
                EXPECT_EQ(result, bad);
                EXPECT_EQ(got.out, wrong_read == 1 ? report_line(Line::FILL, c.test, bad, filled, filled)
                                                   : report_line(Line::INVERT_FILL, c.test, bad, ~filled, ~filled));
            }
        }
    }
}

// The address bus test over a large area, on a model that records every
// access: which word offsets it uses.
class AddressBusReach : public ::testing::Test {
protected:
    static constexpr size_t SPAN = 32u << 20;
    void SetUp() override
    {
        void* r = mmap(nullptr, SPAN, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(r, MAP_FAILED);
        base_ = static_cast<uint8_t*>(r);
    }
    void TearDown() override { munmap(base_, SPAN); }
    // The word offsets touched, in increasing order.
    std::set<uintptr_t> words_touched(uint32_t length)
    {
        RecordingWords::reset(base_);
        EXPECT_EQ(address_bus<RecordingWords>(base_, length), nullptr);
        std::set<uintptr_t> words;
        for (uintptr_t byte : RecordingWords::touched) {
            EXPECT_EQ(byte % 4, 0u);
            words.insert(byte / 4);
        }
        return words;
    }
    uint8_t* base_ = nullptr;
};

TEST_F(AddressBusReach, OffsetsArePowersOfTwoWhileTheyShareABitWithTheMask)
{
    struct Case {
        const char* what;
        uint32_t length;
        unsigned offsets;  // 2^0 … 2^(offsets-1)
    };
    const Case cases[] = {
        {"28 MiB - 64 KiB: bit 14 of the mask is 0", (28u << 20) - 0x10000, 14},
        {"28 MiB", 28u << 20, 20},
        {"32 MiB", 32u << 20, 23},
        {"4 bytes: only word 0", 4, 0},
        {"7 bytes: only word 0", 7, 0},
        {"3 words: mask 2, bit 0 is 0", 12, 0},
        {"2 words", 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<uintptr_t> expected = {0};
        for (unsigned k = 0; k < c.offsets; ++k)
            expected.insert(uintptr_t{1} << k);
        EXPECT_EQ(words_touched(c.length), expected);
    }
}

TEST_F(AddressBusReach, AreaShorterThanAWordIsNotTouched)
{
    for (uint32_t length : {0u, 1u, 3u})
        EXPECT_TRUE(words_touched(length).empty()) << length;
}

}  // namespace
