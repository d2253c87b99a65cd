// The pattern tests as walks over a memory type M (DramWords for the real
// thing, see word_access.h). pattern_tests.cpp instantiates them for the
// engine.
// Test seam: the tests of the engine also run them over fault models.
//
// The fill tests are bound by memory bandwidth only if the processor can
// issue a word access every cycle or so, so the loops work in unrolled
// blocks of words: one loop test per block, and for the random values a few
// table lookups per block instead of a chain of dependent LFSR steps. The
// accesses themselves stay one 32-bit access per word, in increasing order.
// Each fill test states the fewest instructions per word its passes need on
// the phone's ARMv7 cores; tools/bench counts what the code executes.
#pragma once

#include <cstdint>
#include <utility>

#include "ramsweep/engine/lfsr.h"
#include "ramsweep/engine/pattern_tests.h"  // the names in the report lines
#include "ramsweep/engine/report_lines.h"

namespace pattern_walk {

inline constexpr uint32_t PATTERN = 0xAAAAAAAA;
inline constexpr uint32_t ANTIPATTERN = 0x55555555;
// Words per unrolled block of the fill loops: the loop's own compare and
// branch then cost 2 / 32 instruction per word and pass.
inline constexpr unsigned BLOCK_WORDS = 32;

// step(0) … step(K-1), unrolled. Every lambda on the way is forced inline:
// GCC would otherwise keep a 32-step fold as a call, and the loop's counters
// would then live on the stack.
template <unsigned K, class Step>
[[gnu::always_inline]] inline void unrolled(Step&& step)
{
    [&]<unsigned... k>(std::integer_sequence<unsigned, k...>) __attribute__((always_inline)) {
        (step(k), ...);
    }(std::make_integer_sequence<unsigned, K>{});
}

// step(0) && … && step(K-1), unrolled, stopping at the first false.
template <unsigned K, class Step>
[[gnu::always_inline]] inline bool unrolled_all(Step&& step)
{
    return [&]<unsigned... k>(std::integer_sequence<unsigned, k...>) __attribute__((always_inline)) {
        return (step(k) && ...);
    }(std::make_integer_sequence<unsigned, K>{});
}

inline uint8_t* word_at(uint8_t* start, uint32_t index) { return start + uintptr_t{index} * 4; }

// step(word) for each of the first `words` words from `start`, in order:
// whole blocks of BLOCK_WORDS unrolled, then the words left over one by one.
template <class Step>
[[gnu::always_inline]] inline void each_word(uint8_t* start, uint32_t words, Step&& step)
{
    uint8_t* const block_end = word_at(start, words - words % BLOCK_WORDS);
    uint8_t* const end = word_at(start, words);
    uint8_t* p = start;
    for (; p != block_end; p += 4 * BLOCK_WORDS)
        unrolled<BLOCK_WORDS>([&](unsigned k) __attribute__((always_inline)) { step(p + 4 * k); });
    for (; p != end; p += 4)
        step(p);
}

// Walking ones on one word: 0, or the first pattern that did not read back.
template <class M>
uint32_t data_bus(uint8_t* word)
{
    for (uint32_t p = 1; p != 0; p <<= 1) {
        M::store(word, p);
        if (M::load(word) != p)
            return p;
    }
    return 0;
}

// Address lines: the words at power-of-two offsets from the start, as long as
// the offset shares a bit with (words - 1). Null, or the word under test when
// a fault shows.
template <class M>
uint8_t* address_bus(uint8_t* start, uint32_t length)
{
    const uint32_t words = length / 4;
    if (words == 0)
        return nullptr;  // no word to test; all-ones mask would reach far outside the area
    const uint32_t mask = words - 1;
    auto report = [](Report kind, uint8_t* word, uint32_t expected) {
        report_word(kind, ADDRESS_BUS_NAME, word, expected, M::load);
    };

    for (uint32_t o = 1; (o & mask) != 0; o <<= 1)
        M::store(word_at(start, o), PATTERN);
    M::store(start, ANTIPATTERN);
    for (uint32_t o = 1; (o & mask) != 0; o <<= 1) {
        if (M::load(word_at(start, o)) != PATTERN) {
            report(Report::STUCK_HIGH, word_at(start, o), PATTERN);
            return word_at(start, o);
        }
    }
    M::store(start, PATTERN);
    for (uint32_t t = 1; (t & mask) != 0; t <<= 1) {
        uint8_t* const tested = word_at(start, t);
        M::store(tested, ANTIPATTERN);
        if (M::load(start) != PATTERN) {
            report(Report::STUCK_LOW, tested, ANTIPATTERN);
            return tested;
        }
        for (uint32_t o = 1; (o & mask) != 0; o <<= 1) {
            if (M::load(word_at(start, o)) != PATTERN && o != t) {
                report(Report::STUCK_SHORT, word_at(start, o), PATTERN);
                return tested;
            }
        }
        M::store(tested, PATTERN);
    }
    return nullptr;
}

// Words i + 1, checked and inverted, checked again; stops at the first fault.
//
// Instructions per word on ARMv7 (Thumb-2), the fewest these passes need
// with one 32-bit access per word: fill 2 (value step, store); check and
// invert 5 (load, compare, branch, value step, store); check 4 (load,
// compare, branch, value step): 11, plus each pass's loop compare and branch
// once per block of BLOCK_WORDS words, 6 / 32: 11.19 per word in all.
//
// The check and invert pass needs no register for i + 1 besides the one for
// the value it writes: w == i + 1 exactly when w + ~i == 0 (~i is -(i + 1)),
// and the complement written then is ~(i + 1) = ~i - 1, the next ~i. Both
// checking passes find the failing word from their one counter.
template <class M>
uint8_t* arithmetic_sequence(uint8_t* start, uint32_t length)
{
    const uint32_t words = length / 4;
    uint8_t* const block_end = word_at(start, words - words % BLOCK_WORDS);
    uint8_t* const end = word_at(start, words);
    auto fail = [&](Report kind, uint32_t index, uint32_t expected) {
        uint8_t* const word = word_at(start, index);
        report_word(kind, ARITHMETIC_NAME, word, expected, M::load);
        return word;
    };

    uint32_t value = 0;
    each_word(start, words, [&](uint8_t* word) __attribute__((always_inline)) { M::store(word, ++value); });

    uint32_t not_index = ~0u;  // ~i of the word at hand
    auto check_invert = [&](uint8_t* word) __attribute__((always_inline)) {
        if (M::load(word) + not_index != 0) [[unlikely]]
            return false;
        --not_index;
        M::store(word, not_index);  // the complement of the i + 1 just read
        return true;
    };
    uint8_t* p = start;
    for (; p != block_end; p += 4 * BLOCK_WORDS) {
        const bool good = unrolled_all<BLOCK_WORDS>(
            [&](unsigned k) __attribute__((always_inline)) { return check_invert(p + 4 * k); });
        if (!good) [[unlikely]]
            return fail(Report::FILL, ~not_index, -not_index);
    }
    for (; p != end; p += 4) {
        if (!check_invert(p)) [[unlikely]]
            return fail(Report::FILL, ~not_index, -not_index);
    }

    uint32_t expected = ~1u;  // ~(i + 1) of the word at hand
    auto check = [&](uint8_t* word) __attribute__((always_inline)) {
        if (M::load(word) != expected) [[unlikely]]
            return false;
        --expected;
        return true;
    };
    for (p = start; p != block_end; p += 4 * BLOCK_WORDS) {
        const bool good = unrolled_all<BLOCK_WORDS>(
            [&](unsigned k) __attribute__((always_inline)) { return check(p + 4 * k); });
        if (!good) [[unlikely]]
            return fail(Report::INVERT_FILL, ~expected - 1, expected);
    }
    for (; p != end; p += 4) {
        if (!check(p)) [[unlikely]]
            return fail(Report::INVERT_FILL, ~expected - 1, expected);
    }
    return nullptr;
}

// Every word `value`, checked and inverted, checked again; reports every
// failing word, returns the last one.
//
// Instructions per word on ARMv7: fill 1 (store); check and invert 4 (load,
// compare, branch, store); check 3 (load, compare, branch): 8, plus the loop
// compare and branch per block, 6 / 32: 8.19 per word in all.
template <class M>
uint8_t* specific_value(uint8_t* start, uint32_t length, uint32_t value)
{
    const uint32_t words = length / 4;
    const uint32_t inverse = ~value;
    uint8_t* last_failure = nullptr;

    each_word(start, words, [&](uint8_t* word) __attribute__((always_inline)) { M::store(word, value); });

    auto check_invert = [&](uint8_t* word) __attribute__((always_inline)) {
        if (M::load(word) != value) [[unlikely]] {
            report_word(Report::FILL, SPECIFIC_NAME, word, value, M::load);
            last_failure = word;
        }
        M::store(word, inverse);
    };
    each_word(start, words, check_invert);

    auto check = [&](uint8_t* word) __attribute__((always_inline)) {
        if (M::load(word) != inverse) [[unlikely]] {
            report_word(Report::INVERT_FILL, SPECIFIC_NAME, word, inverse, M::load);
            last_failure = word;
        }
    };
    each_word(start, words, check);
    return last_failure;
}

// One pass of the random value test: visit(word, x, jumped, k) for every word
// in order, the word's value being the state k steps after x (1 <= k <=
// LFSR_JUMP) and jumped the state LFSR_JUMP steps after x (see lfsr.h). The
// visitors take the value apart like that so that each can check a word
// against it without building it first.
template <class Visit>
[[gnu::always_inline]] inline void lfsr_pass(uint8_t* start, uint32_t length, uint32_t seed, Visit&& visit)
{
    static_assert(LFSR_JUMP == BLOCK_WORDS);
    const uint32_t words = length / 4;
    uint8_t* const block_end = word_at(start, words - words % LFSR_JUMP);
    uint8_t* const end = word_at(start, words);
    // Each block looks the next one's jump up at its end, from `jumped`
    // alone: the lookups' byte shifts of x would otherwise be kept in
    // registers all through the block for the words that shift x by 8, 16
    // and 24, and the check loops would run short of registers.
    uint32_t x = seed;
    uint32_t jumped = lfsr_jump(x);
    uint8_t* p = start;
    for (; p != block_end; p += 4 * LFSR_JUMP) {
        unrolled<LFSR_JUMP>([&](unsigned k) __attribute__((always_inline)) { visit(p + 4 * k, x, jumped, k + 1); });
        x = jumped;
        jumped = lfsr_jump(x);
    }
    for (unsigned k = 1; p != end; p += 4, ++k)
        visit(p, x, jumped, k);
}

// The failure paths of the random value test, out of line: a value that a
// report also needed would be built apart in the loop, and its shifts could
// then not fold into the check's exclusive or and compare.
template <class M>
[[gnu::cold, gnu::noinline]] uint32_t random_fill_failure(uint8_t* word, uint32_t x, uint32_t jumped, unsigned k)
{
    const uint32_t expected = lfsr_after(x, jumped, k);
    report_word(Report::FILL, RANDOM_NAME, word, expected, M::load);
    return ~expected;  // written whether the word failed or not
}

template <class M>
[[gnu::cold, gnu::noinline]] void random_invert_failure(uint8_t* word, uint32_t x, uint32_t jumped, unsigned k)
{
    report_word(Report::INVERT_FILL, RANDOM_NAME, word, ~lfsr_after(x, jumped, k), M::load);
}

// LFSR values after `seed`, checked and inverted, checked again; reports every
// failing word, returns the last one.
//
// The value k steps into a block is (x >> k) | (jumped << (32 - k)), the two
// parts in separate bits, and jumped itself for k = 32 (see lfsr_after_is).
// Instructions per block of 32 words on ARMv7, the fewest we found with one
// access per word:
// - the jump (lfsr_jump): four byte extractions, four table loads, three
//   exclusive ors: 11, and the loop compare and branch: 2, in every pass;
// - fill: each value 2 (shift, or with shifted operand), store: 31 * 3 + 1;
// - check and invert: load, exclusive or of x >> k, compare with
//   jumped << (32 - k), branch, complement of the value read, store:
//   31 * 6 + 5;
// - check: the same test against the complements ~x and ~jumped, whose
//   shifts are the complement's parts: load, exclusive or, compare, branch:
//   31 * 4 + 3, and ~jumped once (~x is the last block's ~jumped).
// That is 107 + 204 + 141 = 452 per 32 words, 14.13 per word.
template <class M>
uint8_t* random_value(uint8_t* start, uint32_t length, uint32_t seed)
{
    uint8_t* last_failure = nullptr;
    lfsr_pass(start, length, seed,
              [](uint8_t* word, uint32_t x, uint32_t jumped, unsigned k) __attribute__((always_inline)) {
        M::store(word, lfsr_after(x, jumped, k));
    });
    lfsr_pass(start, length, seed,
              [&](uint8_t* word, uint32_t x, uint32_t jumped, unsigned k) __attribute__((always_inline)) {
        const uint32_t found = M::load(word);
        uint32_t inverse = ~found;  // on good memory the complement of the value read is ~x
        if (!lfsr_after_is(found, x, jumped, k)) [[unlikely]] {
            inverse = random_fill_failure<M>(word, x, jumped, k);
            last_failure = word;
        }
        M::store(word, inverse);
    });
    lfsr_pass(start, length, seed,
              [&](uint8_t* word, uint32_t x, uint32_t jumped, unsigned k) __attribute__((always_inline)) {
        // ~value is the value of the complemented states, bit by bit.
        if (!lfsr_after_is(M::load(word), ~x, ~jumped, k)) [[unlikely]] {
            random_invert_failure<M>(word, x, jumped, k);
            last_failure = word;
        }
    });
    return last_failure;
}

}  // namespace pattern_walk
