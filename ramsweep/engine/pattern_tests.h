// The bus tests and the fill tests. A test area is a start (any alignment)
// and a length in bytes, taken as consecutive 32-bit words from the start; a
// trailing 1 to 3 bytes are not touched. Failing words are reported (see
// report_lines.h) except by the data bus test, which only returns the pattern.
#pragma once

#include <cstdint>

#include "ramsweep/engine/lfsr.h"

// The names the tests give in their report lines.
inline constexpr const char* ADDRESS_BUS_NAME = "ramSweepAddressBus";
inline constexpr const char* ARITHMETIC_NAME = "ddr_arithmatic_sequence_test";
inline constexpr const char* SPECIFIC_NAME = "ddr_specific_value_test";
inline constexpr const char* RANDOM_NAME = "ddr_random_value_test";

// Walking ones on one word: 0, or the first pattern that did not read back.
uint32_t ramSweepDataBus(void* address);
// Address line test over the area: null, or the word the failing step tested.
// An area shorter than one word is not touched.
void* ramSweepAddressBus(void* start, uint32_t length);
// Null, or the first failing word.
void* ddr_arithmatic_sequence_test(void* start, uint32_t length);
// Null, or the last failing word.
void* ddr_specific_value_test(void* start, uint32_t length, uint32_t value);
// Null, or the last failing word.
void* ddr_random_value_test(void* start, uint32_t length, uint32_t seed);
