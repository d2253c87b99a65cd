#include "ramsweep/engine/table_test.h"

#include <cstring>

#include "ramsweep/engine/report_lines.h"
#include "ramsweep/engine/word_access.h"

namespace {

constexpr uint32_t TABLE_WORDS = 1024;
constexpr uint32_t TABLE_BYTES = TABLE_WORDS * 4;

// The words of the copy's table that differ from the placed table, each reported.
int compare_copy(const uint8_t* copy, const uint8_t* placed, unsigned table)
{
    int failures = 0;
    for (uint32_t j = 0; j < TABLE_WORDS; ++j) {
        if (DramWords::load(copy + 4 * j) != DramWords::load(placed + 4 * j)) {
            ++failures;
            report_table_word(TABLE_TEST_NAME, copy + 4 * j, placed + 4 * j, table, 4 * j);
        }
    }
    return failures;
}

}  // namespace

int ddr_table_crc_check(void* destination, const uint32_t* table, uint32_t expected)
{
    uint8_t* const placed = static_cast<uint8_t*>(destination);
    for (uint32_t j = 0; j < TABLE_WORDS; ++j)
        DramWords::store(placed + 4 * j, table[j]);

    const auto lookup = table_crc_lookup();
    const volatile uint8_t* const bytes = placed;
    uint32_t crc = 0;
    for (uint32_t i = 0; i < TABLE_BYTES; ++i)
        crc = table_crc_step(lookup, crc, bytes[i]);
    if (crc == expected)
        return 1;

    report_table_checksum(crc, expected);
    return 0;
}

// The test's time goes to the C library's block copies. Its own loops need
// on ARMv7, per table, at the fewest (loop control left out): the CRC
// lookup, a constant that the compiler copies in, 64 (1 KiB by load and
// store multiple); placing the table, 1024 words of 2 (load, store); the CRC,
// 4096 bytes of 4 (byte load, exclusive or with the register's top byte,
// indexed lookup, exclusive or with the register shifted); 12 compares of
// 1024 words, 4 each (two loads, compare, branch): 67648 instructions.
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
