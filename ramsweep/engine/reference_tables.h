// The table value test's two reference tables of 1024 words, built here from
// their description, and the CRC that proves a placed copy intact. Both
// tables are checked against their published CRCs at compile time.
#pragma once

#include <array>
#include <cstdint>

using ReferenceTable = std::array<uint32_t, 1024>;

// The x^32 term is implied: the bit shifted out of the top stands for it, so only the lower 32
// coefficients are XORed in.
inline constexpr uint32_t TABLE_CRC_POLY = 0x12345678;

// MSB-first CRC-32, no reflection, initial value 0, no final XOR.
constexpr std::array<uint32_t, 256> table_crc_lookup()
{
    std::array<uint32_t, 256> lookup{};
    for (uint32_t i = 0; i < 256; ++i) {
        // The index goes into the top byte because bits leave from the top. For index 1, seven
        // plain shifts give 0x80000000 and the eighth yields TABLE_CRC_POLY itself, so lookup[1]
        // is 0x12345678.
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 0x80000000u) ? (c << 1) ^ TABLE_CRC_POLY : c << 1;
        lookup[i] = c;
    }
    return lookup;
}

constexpr uint32_t table_crc_step(const std::array<uint32_t, 256>& lookup, uint32_t crc, uint8_t byte)
{
    // The incoming byte is combined with the top byte of the CRC, which keeps the index within 0
    // to 255; the other three bytes move up by one.
    return lookup[byte ^ (crc >> 24)] ^ (crc << 8);
}

// The CRC of a table as it lies in little-endian memory.
constexpr uint32_t reference_table_crc(const ReferenceTable& table)
{
    const auto lookup = table_crc_lookup();
    uint32_t crc = 0;
    // Shifting out the low byte first fixes the byte order independently of the host: 0xFFFFFF00
    // is fed as 00, FF, FF, FF.
    for (uint32_t word : table)
        for (int byte = 0; byte < 4; ++byte)
            crc = table_crc_step(lookup, crc, static_cast<uint8_t>(word >> (8 * byte)));
    return crc;
}

namespace reference_table_build {

inline constexpr uint32_t F = 0xFFFFFFFF;
inline constexpr uint32_t Z = 0x00000000;

// Appends words in order; `mark` records whether each group starts at the
// word index the layout gives it.
struct Writer {
    ReferenceTable words{};
    unsigned next = 0;
    bool layout_ok = true;

    // Checks the position without moving it. One mismatch keeps layout_ok false for good, so a
    // later group that happens to line up cannot hide it.
    constexpr void mark(unsigned index) { layout_ok = layout_ok && next == index; }
    // Writing past word 1023 during constant evaluation is a compile error, not a silent overrun.
    constexpr void put(uint32_t value) { words[next++] = value; }
    // `letters` of 'A' and 'B', one word each.
    constexpr void sequence(const char* letters, uint32_t a, uint32_t b)
    {
        // Any letter other than 'A' selects b.
        for (; *letters != '\0'; ++letters)
            put(*letters == 'A' ? a : b);
    }
    constexpr void triples(int times, uint32_t a, uint32_t b, uint32_t c)
    {
        for (int i = 0; i < times; ++i) {
            put(a);
            put(b);
            put(c);
        }
    }
    // (fill, fill, 1 << bit) × 4 for every bit, the single bit inverted if asked.
    constexpr void walking_bits(uint32_t fill, bool invert)
    {
        // Each bit takes 12 words, so one call fills 384: from 256 to 640, or from 640 to 1024.
        // Bit 0 gives 0x00000001, or 0xFFFFFFFE when inverted.
        for (unsigned bit = 0; bit < 32; ++bit)
            triples(4, fill, fill, invert ? ~(1u << bit) : 1u << bit);
    }
};

// Fourteen letters; table 0 follows it with two words of F where a group has to fill 16.
inline constexpr const char* S14 = "ABABAABABABBAB";

// `complete` carries the writer's layout_ok; as both builders end with mark(1024), it also means
// that all words were written.
struct Built {
    ReferenceTable words;
    bool complete;
};

constexpr Built build_table0()
{
    Writer w;
    w.mark(0);
    // Words 0, 5, 10 and 15 are F, the diagonal of a 4 by 4 square; the next group is its
    // complement.
    for (unsigned i = 0; i < 16; ++i)
        w.put(i % 5 == 0 ? F : Z);
    w.mark(16);
    for (unsigned i = 0; i < 16; ++i)
        w.put(i % 5 == 0 ? Z : F);
    w.mark(32);
    w.sequence("AAAAABABAABABAAA", F, Z);
    w.mark(48);
    w.sequence(S14, 0xFFFF0000, 0x0000FFFF);
    w.put(F);
    w.put(F);
    w.mark(64);
    w.sequence(S14, 0xFF0000FF, 0x00FFFF00);
    w.put(F);
    w.put(F);
    w.mark(80);
    w.sequence(S14, 0xF0F0F0F0, 0x0F0F0F0F);
    w.put(F);
    w.put(F);
    w.mark(96);
    // Five words four times make 20, which is why the next group starts at 116 and not on a
    // multiple of 16.
    for (int i = 0; i < 4; ++i) {
        w.put(F);
        w.put(0xFFFFFF00);
        w.put(0xFFFF00FF);
        w.put(0xFF00FFFF);
        w.put(0x00FFFFFF);
    }
    w.mark(116);
    w.triples(4, F, F, 0xAAAAAAAA);
    w.mark(128);
    w.triples(4, F, F, 0x55555555);
    w.mark(140);
    w.triples(4, Z, Z, 0xAAAAAAAA);
    w.mark(152);
    w.triples(4, Z, Z, 0x55555555);
    w.mark(164);
    w.triples(4, 0xAAAAAAAA, 0xAAAAAAAA, 0x55555555);
    w.mark(176);
    w.triples(4, 0x55555555, 0x55555555, 0xAAAAAAAA);
    w.mark(188);
    w.triples(4, 0xAAAA5555, 0xAAAA5555, 0x5555AAAA);
    w.mark(200);
    // Eleven letters, one short of the four triples used before; the single F at 211 fills the
    // gap.
    w.sequence("BABBABBABBA", 0xAAAA5555, 0x5555AAAA);
    w.mark(211);
    w.put(F);
    w.mark(212);
    w.sequence(S14, 0xAA55AA55, 0x55AA55AA);
    w.mark(226);
    w.triples(4, 0xA5A5A5A5, 0xA5A5A5A5, 0x5A5A5A5A);
    w.mark(238);
    w.sequence("BABBABBABBABBB", 0xA5A5A5A5, 0x5A5A5A5A);
    w.mark(252);
    w.sequence("AAAA", F, Z);
    w.mark(256);
    w.walking_bits(F, false);
    w.mark(640);
    w.walking_bits(Z, false);
    w.mark(1024);
    return {w.words, w.layout_ok};
}

constexpr Built build_table1()
{
    Writer w;
    w.mark(0);
    // A single bit walks through nibble g, starting k places further on in each pass: for g = 0,
    // pass 0 gives 1, 2, 4, 8 and pass 1 gives 2, 4, 8, 1. The 4 * 8 * 4 words end at 128.
    for (unsigned k = 0; k < 4; ++k)
        for (unsigned g = 0; g < 8; ++g)
            for (unsigned j = 0; j < 4; ++j)
                w.put(1u << (4 * g + (j + k) % 4));
    w.mark(128);
    w.triples(4, F, F, 0x99999999);
    w.mark(140);
    w.triples(4, F, F, 0x66666666);
    w.mark(152);
    w.triples(4, Z, Z, 0x99999999);
    w.mark(164);
    w.triples(4, Z, Z, 0x66666666);
    w.mark(176);
    w.triples(4, 0x99999999, 0x99999999, 0x66666666);
    w.mark(188);
    w.sequence("BABBABBABBAA", 0x99999999, 0x66666666);
    w.mark(200);
    w.sequence("ABABBABA", 0x99996666, 0x66669999);
    w.mark(208);
    w.sequence("AAAABAAA", 0x99669966, 0x66996699);
    w.mark(216);
    w.sequence("ABABBABA", 0x96969696, 0x69696969);
    w.mark(224);
    w.sequence("ABABBABA", 0xE1E1E1E1, 0x1E1E1E1E);
    w.mark(232);
    w.sequence("ABABBABA", 0x42424242, 0x24242424);
    w.mark(240);
    w.sequence("ABABBABA", 0xC4C4C4C4, 0x4C4C4C4C);
    w.mark(248);
    w.sequence("ABABBABA", 0x81818181, 0x18181818);
    w.mark(256);
    // Unlike table 0, the odd word is inverted here and the zero fill comes first, so the first
    // triple is 0, 0, 0xFFFFFFFE.
    w.walking_bits(Z, true);
    w.mark(640);
    w.walking_bits(F, true);
    w.mark(1024);
    return {w.words, w.layout_ok};
}

inline constexpr Built TABLE0 = build_table0();
inline constexpr Built TABLE1 = build_table1();
// Catches a group of the wrong length, which would shift all words after it.
static_assert(TABLE0.complete && TABLE1.complete);

}  // namespace reference_table_build

// The order must match REFERENCE_CRCS, since table and CRC are paired by index.
inline constexpr std::array<ReferenceTable, 2> REFERENCE_TABLES = {reference_table_build::TABLE0.words,
                                                                   reference_table_build::TABLE1.words};
inline constexpr std::array<uint32_t, 2> REFERENCE_CRCS = {0x930202E8, 0x93E929D8};

// The marks see only positions; the CRC also covers the values, such as a mistyped constant or
// swapped letters in a group of the right length.
static_assert(reference_table_crc(REFERENCE_TABLES[0]) == REFERENCE_CRCS[0], "table 0 differs from its layout");
static_assert(reference_table_crc(REFERENCE_TABLES[1]) == REFERENCE_CRCS[1], "table 1 differs from its layout");
