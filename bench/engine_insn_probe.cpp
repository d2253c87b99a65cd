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
// per (the share's words for the fill tests, the copied words for the table
// test) and the fewest instructions per word that the test's passes need, as
// worked out beside each test; the table test's minimum is per table
// (see table_test.cpp) and comes on top of the library's copies.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ramsweep/engine/memmain.h"
#include "ramsweep/engine/pattern_tests.h"
#include "ramsweep/engine/table_test.h"

namespace {

constexpr uint32_t MIB = 1u << 20;
constexpr uint32_t TABLE_COPIES = 2 * TABLE_COPY_SHIFTS.size() * TABLE_COPY_REPEATS;

// Minima from the comments of arithmetic_sequence, specific_value and
// random_value (pattern_walks.h) and of table_value_test (table_test.cpp).
constexpr double ARITHMETIC_MINIMUM = 11 + 6.0 / 32;
constexpr double SPECIFIC_MINIMUM = 8 + 6.0 / 32;
constexpr double RANDOM_MINIMUM = 452.0 / 32;
constexpr double TABLE_OWN_MINIMUM = 2 * 67648;  // per test, besides the copies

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
        words = uint64_t{TABLE_COPIES} * TABLE_COPY_LENGTH / 4;
        minimum = TABLE_OWN_MINIMUM / static_cast<double>(words);
    } else if (strcmp(test, "table-copies") == 0) {
        table_copies(share);
        words = uint64_t{TABLE_COPIES} * TABLE_COPY_LENGTH / 4;
    } else if (strcmp(test, "none") != 0) {
        fprintf(stderr, "unknown test %s\n", test);
        return 2;
    }
    printf("words: %llu\nminimum: %.4f\n", static_cast<unsigned long long>(words), minimum);
    munmap(mapped, length);
    return failed ? 1 : 0;
}
