// The failure report lines of the engine's tests: every one goes out here,
// under print_lock, to the run log and standard output, in the format and
// order its kind has in one table (report_lines.cpp).
#pragma once

#include <cstdint>

#include "ramsweep/engine/print_lock.h"
#include "ramsweep/engine/word_access.h"

enum class Report { STUCK_HIGH, STUCK_LOW, STUCK_SHORT, FILL, INVERT_FILL, TABLE_FILL, TABLE_CHECKSUM };

// Writes one report for the word at `word` of test `test`: under print_lock,
// with the word's physical address, to the test log (when open) and then to
// standard output, each line reading the word again through `load`.
// Test seam: `load` is the fault model's own load when the tests run the
// pattern walks over one (pattern_walks.h).
[[gnu::cold]] void report_word(Report kind, const char* test, const uint8_t* word, uint32_t expected,
                               WordLoad load = DramWords::load);

// A TABLE_FILL report: the word at `word` in the copy of reference table
// `table`, `byte_offset` into the table, against the placed table's word at
// `placed`; standard output first.
[[gnu::cold]] void report_table_word(const char* test, const uint8_t* word, const uint8_t* placed, unsigned table,
                                     uint32_t byte_offset);
// A TABLE_CHECKSUM report: the placed table's CRC `crc` is not `expected`.
[[gnu::cold]] void report_table_checksum(uint32_t crc, uint32_t expected);
