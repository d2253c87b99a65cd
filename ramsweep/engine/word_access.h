// The one way the tests touch memory under test: a single 32-bit load or
// store per word, volatile so that the compiler keeps every access, in
// program order, at its full width.
//
// A worker's share may begin 2 bytes past a word boundary, so the word type
// allows any alignment. x86 and ARMv7 (user space runs with alignment
// checking off) both do an unaligned word access as one LDR/STR or MOV, and
// that is what the compiler emits for this type; it never splits a volatile
// access into bytes on either target.
#pragma once

#include <cstdint>

using unaligned_word = uint32_t __attribute__((aligned(1)));

// The memory as the processor sees it. The pattern walks take the memory as
// a type parameter so that the tests can also hand them a model of a fault
// that real memory cannot be made to show (a bit that will not set, a short
// that works one way only).
struct DramWords {
    static uint32_t load(const uint8_t* word) { return *reinterpret_cast<const volatile unaligned_word*>(word); }
    static void store(uint8_t* word, uint32_t value) { *reinterpret_cast<volatile unaligned_word*>(word) = value; }
};

// Reads a word again for a report line.
using WordLoad = uint32_t (*)(const uint8_t* word);
