// One engine test over one share of memory, for counting the instructions it
// executes under an instruction-counting emulator (tools/bench runs it under
// qemu-arm with bench/qemu_insn_plugin):
//
//     engine_insn_probe TEST [MIB]
//
// TEST is arithmetic, specific, random, table, table-copies (the table
// test's 24 block copies by the C library alone) or none. "none" does
// everything the others do except the test itself, so the difference of two
// counts is what the test executed. Prints the number of words a figure is
// per and the fewest instructions per word that the test's own code needs:
// for the fill tests the share's words; for the table test the words its
// loops compare (2 tables, 12 copies, 1024 words), counted over its own
// loops alone, that is the count of "table" less that of "table-copies".
//
// The minima, ARMv7 in ARM code, every word one LDR or STR, in blocks of
// 32 words whose loop costs a compare, a branch and a prefetch hint in each
// pass (worked out in full beside each test in pattern_walks.h and
// table_value_test.cpp), per block of 32 words:
// - specific: fill 32 stores + 3; check and invert 32 * (load, compare,
//   branch, store) + 3; check 32 * (load, compare) + 4 branches (one per
//   group of 8) + 3: 35 + 131 + 71 = 237, 7.406 per word;
// - arithmetic: fill 32 * (step, store) + 3; check and invert
//   32 * (load, compare, branch, step, store) + 3; check 32 * (load,
//   compare) + 31 expected values (first - k, as immediates) + 4 branches
//   + 1 block step + 3: 67 + 163 + 103 = 333, 10.406 per word;
// - random: in each pass the block's jump 11 (4 byte extractions, 4 table
//   loads, 3 exclusive ors) + 3; fill 31 * (shift, or, store) + 1 store;
//   check and invert 31 * (load, exclusive or, compare, branch, complement,
//   store) + 5; check 32 * (load, exclusive or, compare) + 8 branches (one
//   per group of 4) + 1 complement of the jump:
//   108 + 205 + 119 = 432, 13.5 per word;
// - table, per table (the copies are the C library's and not counted): the
//   CRC lookup copied in 64, placing 1024 * (load, store), the CRC 4096 *
//   (byte load, exclusive or, lookup, exclusive or), 12 compares of
//   1024 * (two loads, compare) + 256 branches (one per group of 4):
//   64 + 2048 + 16384 + 12 * 3328 = 58432, 116864 for both tables, 4.755 per
//   word compared.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ramsweep/engine/memmain.h"
#include "ramsweep/engine/pattern_tests.h"
#include "ramsweep/engine/table_value_test.h"

namespace {

constexpr uint32_t MIB = 1u << 20;
constexpr uint32_t TABLE_COPIES = 2 * TABLE_COPY_SHIFTS.size() * TABLE_COPY_REPEATS;

// Minima from the comments of arithmetic_sequence, specific_value and
// random_value (pattern_walks.h) and of table_value_test (table_value_test.cpp).
constexpr double ARITHMETIC_MINIMUM = 333.0 / 32;
constexpr double SPECIFIC_MINIMUM = 237.0 / 32;
constexpr double RANDOM_MINIMUM = 432.0 / 32;
constexpr double TABLE_OWN_MINIMUM = 2 * 58432;  // per test, besides the copies
constexpr uint64_t TABLE_COMPARED_WORDS = uint64_t{TABLE_COPIES} * 1024;

// The table test's block copies, by the C library alone.
void table_copies(uint8_t* share)
{
    for (unsigned t = 0; t < REFERENCE_TABLES.size(); ++t)
        for (uint32_t shift : TABLE_COPY_SHIFTS)
            for (int repeat = 0; repeat < TABLE_COPY_REPEATS; ++repeat)
                memcpy(share + TABLE_COPY_LENGTH + shift, share, TABLE_COPY_LENGTH);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s arithmetic|specific|random|table|table-copies|none [MIB]\n", argv[0]);
        return 2;
    }
    const char* const test = argv[1];
    const uint32_t mib = argc > 2 ? static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)) : 8;
    const uint32_t length = mib * MIB;
    if (length < TABLE_TEST_FOOTPRINT) {
        fprintf(stderr, "a share of at least %u bytes is needed\n", TABLE_TEST_FOOTPRINT);
        return 2;
    }
    void* const mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    uint8_t* const share = static_cast<uint8_t*>(mapped);
    // Every page in before the test, the same in every run.
    memset(share, 0, length);

    bool failed = false;
    uint64_t words = length / 4;
    double minimum = 0;
    if (strcmp(test, "arithmetic") == 0) {
        failed = ddr_arithmatic_sequence_test(share, length) != nullptr;
        minimum = ARITHMETIC_MINIMUM;
    } else if (strcmp(test, "specific") == 0) {
        failed = ddr_specific_value_test(share, length, SPECIFIC_TEST_VALUE) != nullptr;
        minimum = SPECIFIC_MINIMUM;
    } else if (strcmp(test, "random") == 0) {
        failed = ddr_random_value_test(share, length, RANDOM_TEST_SEED) != nullptr;
        minimum = RANDOM_MINIMUM;
    } else if (strcmp(test, "table") == 0) {
        failed = ddr_table_value_test(share, length) != 0;
        words = TABLE_COMPARED_WORDS;
        minimum = TABLE_OWN_MINIMUM / static_cast<double>(words);
    } else if (strcmp(test, "table-copies") == 0) {
        table_copies(share);
        words = TABLE_COMPARED_WORDS;
    } else if (strcmp(test, "none") != 0) {
        fprintf(stderr, "unknown test %s\n", test);
        return 2;
    }
    printf("words: %llu\nminimum: %.4f\n", static_cast<unsigned long long>(words), minimum);
    munmap(mapped, length);
    return failed ? 1 : 0;
}
