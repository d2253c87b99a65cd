// The table value test: a 4 KiB reference table placed at the end of the
// share's first 2 MiB, proved by its CRC, then that 2 MiB block copied with
// the C library's memcpy to 2 MiB + 8, 16, 32 and 64 bytes (three times
// each) and the table inside every copy compared with the placed one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ramsweep/engine/reference_tables.h"

// The name the test gives in its report lines.
inline constexpr const char* TABLE_TEST_NAME = "ddr_table_value_test";

inline constexpr uint32_t TABLE_COPY_LENGTH = 0x200000;
inline constexpr uint32_t TABLE_OFFSET = TABLE_COPY_LENGTH - 0x1000;  // the placed table, in the share
inline constexpr std::array<uint32_t, 4> TABLE_COPY_SHIFTS = {8, 16, 32, 64};
inline constexpr int TABLE_COPY_REPEATS = 3;
// Bytes of the share that the test writes: up to the end of the copy shifted by 64.
inline constexpr uint32_t TABLE_TEST_FOOTPRINT = 2 * TABLE_COPY_LENGTH + 0x40;

// Places `table` at `destination` word by word and checks the CRC of the
// placed bytes: 1 when it is `expected`, else 0 after the checksum report.
int ddr_table_crc_check(void* destination, const uint32_t* table, uint32_t expected);

// 1 if any failure was found, else 0. A share of `length` bytes shorter than
// TABLE_TEST_FOOTPRINT is not touched (and gives 0): the test would write
// past its end into the next worker's share or past the slot.
int ddr_table_value_test(void* start, uint32_t length);

// Test seam: what the test places and how it copies; ddr_table_value_test
// uses the reference tables and memcpy. Tests put a damaged table or a copy
// that loses a bit here to show the checks catch them.
using BlockCopy = void* (*)(void* destination, const void* source, size_t length);
struct TableTestSetup {
    std::array<const uint32_t*, 2> tables;
    std::array<uint32_t, 2> crcs;
    BlockCopy copy;
};
int table_value_test(void* start, uint32_t length, const TableTestSetup& setup);
