// One engine test over one share of memory, for counting the instructions it
// executes under an instruction-counting emulator (tools/bench runs it under
// qemu-arm with bench/qemu_insn_plugin):
//
//     engine_insn_probe TEST [MIB]
//
// TEST is arithmetic, specific, random, table, table-library (the table
// test's copies and compares by the C library alone) or none. "none" does
// everything the others do except the test itself, so the difference of two
// counts is what the test executed. Prints the number of words the figure is
// per: the share's words for the fill tests, the copied words for the table
// test.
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

// The table test's copies and compares, done by the C library alone.
int table_library(uint8_t* share)
{
    int differ = 0;
    uint8_t* const placed = share + TABLE_OFFSET;
    for (const ReferenceTable& table : REFERENCE_TABLES) {
        memcpy(placed, table.data(), sizeof table);
        differ += memcmp(placed, table.data(), sizeof table) != 0;
        for (uint32_t shift : TABLE_COPY_SHIFTS) {
            uint8_t* const copy = share + TABLE_COPY_LENGTH + shift;
            for (int repeat = 0; repeat < TABLE_COPY_REPEATS; ++repeat) {
                memcpy(copy, share, TABLE_COPY_LENGTH);
                differ += memcmp(copy + TABLE_OFFSET, placed, sizeof table) != 0;
            }
        }
    }
    return differ;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s arithmetic|specific|random|table|table-library|none [MIB]\n", argv[0]);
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
    if (strcmp(test, "arithmetic") == 0) {
        failed = ddr_arithmatic_sequence_test(share, length) != nullptr;
    } else if (strcmp(test, "specific") == 0) {
        failed = ddr_specific_value_test(share, length, SPECIFIC_TEST_VALUE) != nullptr;
    } else if (strcmp(test, "random") == 0) {
        failed = ddr_random_value_test(share, length, RANDOM_TEST_SEED) != nullptr;
    } else if (strcmp(test, "table") == 0) {
        failed = ddr_table_value_test(share, length) != 0;
        words = uint64_t{TABLE_COPIES} * TABLE_COPY_LENGTH / 4;
    } else if (strcmp(test, "table-library") == 0) {
        failed = table_library(share) != 0;
        words = uint64_t{TABLE_COPIES} * TABLE_COPY_LENGTH / 4;
    } else if (strcmp(test, "none") != 0) {
        fprintf(stderr, "unknown test %s\n", test);
        return 2;
    }
    printf("words: %llu\n", static_cast<unsigned long long>(words));
    munmap(mapped, length);
    return failed ? 1 : 0;
}
