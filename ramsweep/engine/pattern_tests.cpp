// The engine's walks as ARM code on the phone rather than the toolchain's
// Thumb-2 default: the compare chains of the read-only passes then run
// conditional compares without IT instructions between them (a fifth of an
// instruction per word).
#include "ramsweep/engine/arm_tuned.h"
#if ENGINE_ARM_TUNED
#pragma GCC target("arm")
#endif

#include "ramsweep/engine/pattern_tests.h"

#include "ramsweep/engine/pattern_walks.h"

namespace {
uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }
}  // namespace

uint32_t ramSweepDataBus(void* address) { return pattern_walk::data_bus<DramWords>(bytes(address)); }

void* ramSweepAddressBus(void* start, uint32_t length)
{
    return pattern_walk::address_bus<DramWords>(bytes(start), length);
}

void* ddr_arithmatic_sequence_test(void* start, uint32_t length)
{
    return pattern_walk::arithmetic_sequence<DramWords>(bytes(start), length);
}

void* ddr_specific_value_test(void* start, uint32_t length, uint32_t value)
{
    return pattern_walk::specific_value<DramWords>(bytes(start), length, value);
}

void* ddr_random_value_test(void* start, uint32_t length, uint32_t seed)
{
    return pattern_walk::random_value<DramWords>(bytes(start), length, seed);
}
