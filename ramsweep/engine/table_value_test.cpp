// ARM code on the phone rather than Thumb-2: the compare chain of the copy
// checks then needs no IT instructions (see words_match).
#include "ramsweep/engine/arm_tuned.h"
#if ENGINE_ARM_TUNED
#pragma GCC target("arm")
#endif

#include "ramsweep/engine/table_value_test.h"

#include <array>
#include <cstring>
#include <utility>

#include "ramsweep/engine/report_lines.h"
#include "ramsweep/engine/word_access.h"

namespace {

constexpr uint32_t TABLE_WORDS = 1024;
constexpr uint32_t TABLE_BYTES = TABLE_WORDS * 4;

// f(0) … f(K-1), unrolled.
template <unsigned K, class F>
[[gnu::always_inline]] inline void unrolled(F&& f)
{
    [&]<unsigned... k>(std::integer_sequence<unsigned, k...>) __attribute__((always_inline)) {
        (f(k), ...);
    }(std::make_integer_sequence<unsigned, K>{});
}

// The copy's words are compared in groups of COMPARE_GROUP pairs read into
// registers, one compare chain and one branch per group; a failed group is
// looked at pair by pair from the values read, so a word that reads wrong
// once is reported even if a second read looks right. Blocks of
// COMPARE_BLOCK words keep the loop's own cost small.
constexpr unsigned COMPARE_GROUP = 4;
constexpr unsigned COMPARE_BLOCK = 32;
static_assert(TABLE_WORDS % COMPARE_BLOCK == 0 && COMPARE_BLOCK % COMPARE_GROUP == 0);
using WordGroup = std::array<uint32_t, COMPARE_GROUP>;

// copy[k] == placed[k] for every k: in the ARM-tuned form one compare, then
// conditional compares while all before matched (the IT instruction is
// Thumb-2's and assembles to nothing in ARM code).
[[gnu::always_inline]] inline bool words_match(const WordGroup& copy, const WordGroup& placed)
{
#if ENGINE_ARM_TUNED
    static_assert(COMPARE_GROUP == 4);
    bool equal;
    asm("cmp %[c0], %[p0]\n\t"
        "ittt eq\n\t"
        "cmpeq %[c1], %[p1]\n\tcmpeq %[c2], %[p2]\n\tcmpeq %[c3], %[p3]"
        : "=@cceq"(equal)
        : [c0] "r"(copy[0]), [c1] "r"(copy[1]), [c2] "r"(copy[2]), [c3] "r"(copy[3]), [p0] "r"(placed[0]),
          [p1] "r"(placed[1]), [p2] "r"(placed[2]), [p3] "r"(placed[3]));
    return equal;
#else
    // One test of the four differences ORed together: no branch per word.
    return ((copy[0] ^ placed[0]) | (copy[1] ^ placed[1]) | (copy[2] ^ placed[2]) | (copy[3] ^ placed[3])) == 0;
#endif
}

// The pairs of a failed group that differ, each reported: their count. The
// values come one by one, as a group passed whole would be stored to the
// stack on the good path too.
// The group is `group` groups into the blocks at `copy` and `placed`, of
// the copy's table that ends at `copy_end`: the good path then computes no
// address or offset for this call.
[[gnu::cold, gnu::noinline]] int group_failures(const uint8_t* copy, const uint8_t* placed, const uint8_t* copy_end,
                                                unsigned group, unsigned table, uint32_t c0, uint32_t c1,
                                                uint32_t c2, uint32_t c3, uint32_t p0, uint32_t p1, uint32_t p2,
                                                uint32_t p3)
{
    const WordGroup c = {c0, c1, c2, c3};
    const WordGroup p = {p0, p1, p2, p3};
    const uint32_t block_offset = TABLE_BYTES - static_cast<uint32_t>(copy_end - copy);
    int failures = 0;
    for (unsigned k = 0; k < COMPARE_GROUP; ++k) {
        const uint32_t at = 4 * (COMPARE_GROUP * group + k);
        if (c[k] != p[k]) {
            ++failures;
            report_table_word(TABLE_TEST_NAME, copy + at, placed + at, table, block_offset + at);
        }
    }
    return failures;
}

// The words of the copy's table that differ from the placed table, each
// reported, in increasing order: for each word the copy's, then the placed
// table's.
int compare_copy(const uint8_t* copy, const uint8_t* placed, unsigned table)
{
    int failures = 0;
    const uint8_t* const copy_end = copy + TABLE_BYTES;
    for (; copy != copy_end; copy += 4 * COMPARE_BLOCK, placed += 4 * COMPARE_BLOCK) {
        unrolled<COMPARE_BLOCK / COMPARE_GROUP>([&](unsigned g) __attribute__((always_inline)) {
            WordGroup c, p;
            unrolled<COMPARE_GROUP>([&](unsigned k) __attribute__((always_inline)) {
                c[k] = DramWords::load(copy + 4 * (COMPARE_GROUP * g + k));
                p[k] = DramWords::load(placed + 4 * (COMPARE_GROUP * g + k));
            });
            if (!words_match(c, p)) [[unlikely]]
                failures += group_failures(copy, placed, copy_end, g, table, c[0], c[1], c[2], c[3], p[0], p[1],
                                           p[2], p[3]);
        });
    }
    return failures;
}

}  // namespace

int ddr_table_crc_check(void* destination, const uint32_t* table, uint32_t expected)
{
    // Both loops by blocks, unrolled, so that their own compare and branch
    // cost little beside the work.
    constexpr unsigned PLACE_BLOCK = 32;
    constexpr unsigned CRC_BLOCK = 32;
    static_assert(TABLE_WORDS % PLACE_BLOCK == 0 && TABLE_BYTES % CRC_BLOCK == 0);
    uint8_t* const placed = static_cast<uint8_t*>(destination);
    for (uint32_t j = 0; j < TABLE_WORDS; j += PLACE_BLOCK)
        unrolled<PLACE_BLOCK>([&](unsigned k) __attribute__((always_inline)) {
            DramWords::store(placed + 4 * (j + k), table[j + k]);
        });

    const auto lookup = table_crc_lookup();
    // The lookup through a pointer the compiler cannot see into: it then
    // indexes it with one load from one base, where from the frame it adds
    // the frame offset to every index first.
    const auto* entries = &lookup;
    asm("" : "+r"(entries));
    const volatile uint8_t* const bytes = placed;
    uint32_t crc = 0;
    for (uint32_t i = 0; i < TABLE_BYTES; i += CRC_BLOCK)
        unrolled<CRC_BLOCK>([&](unsigned k) __attribute__((always_inline)) {
            crc = table_crc_step(*entries, crc, bytes[i + k]);
        });
    if (crc == expected)
        return 1;

    report_table_checksum(crc, expected);
    return 0;
}

// The test's time goes to the C library's block copies. Its own loops need
// on ARMv7 (ARM code), per table, at the fewest (loop control left out): the
// CRC lookup, a constant that the compiler copies in, 64 (1 KiB by load and
// store multiple); placing the table, 1024 words of 2 (load, store); the
// CRC, 4096 bytes of 4 (byte load, exclusive or with the register's top
// byte, indexed lookup, exclusive or with the register shifted); 12 compares
// of 1024 words, 3 each (two loads, compare) and a branch per group of 4:
// 12 * 3328. That is 58432 instructions per table.
int table_value_test(void* start, uint32_t length, const TableTestSetup& setup)
{
    if (length < TABLE_TEST_FOOTPRINT)
        return 0;
    uint8_t* const share = static_cast<uint8_t*>(start);
    uint8_t* const placed = share + TABLE_OFFSET;
    int failures = 0;
    for (unsigned t = 0; t < setup.tables.size(); ++t) {
        if (ddr_table_crc_check(placed, setup.tables[t], setup.crcs[t]) == 0) {
            ++failures;
            continue;
        }
        for (uint32_t shift : TABLE_COPY_SHIFTS) {
            uint8_t* const copy = share + TABLE_COPY_LENGTH + shift;
            for (int repeat = 0; repeat < TABLE_COPY_REPEATS; ++repeat) {
                setup.copy(copy, share, TABLE_COPY_LENGTH);
                failures += compare_copy(copy + TABLE_OFFSET, placed, t);
            }
        }
    }
    return failures > 0 ? 1 : 0;
}

int ddr_table_value_test(void* start, uint32_t length)
{
    static constexpr TableTestSetup REFERENCE = {
        {REFERENCE_TABLES[0].data(), REFERENCE_TABLES[1].data()}, REFERENCE_CRCS, memcpy};
    return table_value_test(start, length, REFERENCE);
}
