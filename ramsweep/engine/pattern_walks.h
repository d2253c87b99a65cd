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
#pragma once

#include <cstdint>
#include <utility>

#include "ramsweep/engine/lfsr.h"
#include "ramsweep/engine/pattern_tests.h"  // the names in the report lines
#include "ramsweep/engine/report_lines.h"

namespace pattern_walk {

inline constexpr uint32_t PATTERN = 0xAAAAAAAA;
inline constexpr uint32_t ANTIPATTERN = 0x55555555;
// Words per unrolled block of the arithmetic and specific value loops.
inline constexpr unsigned UNROLL = 8;

// step(0) … step(K-1), unrolled.
template <unsigned K, class Step>
[[gnu::always_inline]] inline void unrolled(Step&& step)
{
    [&]<unsigned... k>(std::integer_sequence<unsigned, k...>) {
        (step(k), ...);
    }(std::make_integer_sequence<unsigned, K>{});
}

// step(0) && … && step(K-1), unrolled, stopping at the first false.
template <unsigned K, class Step>
[[gnu::always_inline]] inline bool unrolled_all(Step&& step)
{
    return [&]<unsigned... k>(std::integer_sequence<unsigned, k...>) {
        return (step(k) && ...);
    }(std::make_integer_sequence<unsigned, K>{});
}

inline uint8_t* word_at(uint8_t* start, uint32_t index) { return start + uintptr_t{index} * 4; }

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
template <class M>
uint8_t* arithmetic_sequence(uint8_t* start, uint32_t length)
{
    const uint32_t words = length / 4;
    const uint32_t block_words = words - words % UNROLL;

    uint8_t* p = start;
    uint32_t i = 0;
    for (; i < block_words; i += UNROLL, p += 4 * UNROLL)
        unrolled<UNROLL>([&](unsigned k) { M::store(p + 4 * k, i + k + 1); });
    for (; i < words; ++i, p += 4)
        M::store(p, i + 1);

    unsigned bad = 0;
    auto check_invert = [&](uint8_t* word, uint32_t expected, unsigned k) {
        const uint32_t value = M::load(word);
        if (value != expected) [[unlikely]] {
            bad = k;
            return false;
        }
        M::store(word, ~value);
        return true;
    };
    auto fail = [](Report kind, uint8_t* word, uint32_t expected) {
        report_word(kind, ARITHMETIC_NAME, word, expected, M::load);
        return word;
    };
    p = start;
    i = 0;
    for (; i < block_words; i += UNROLL, p += 4 * UNROLL) {
        if (!unrolled_all<UNROLL>([&](unsigned k) { return check_invert(p + 4 * k, i + k + 1, k); })) [[unlikely]]
            return fail(Report::FILL, p + 4 * bad, i + bad + 1);
    }
    for (; i < words; ++i, p += 4) {
        if (!check_invert(p, i + 1, 0))
            return fail(Report::FILL, p, i + 1);
    }

    auto check = [&](uint8_t* word, uint32_t expected, unsigned k) {
        if (M::load(word) != expected) [[unlikely]] {
            bad = k;
            return false;
        }
        return true;
    };
    p = start;
    i = 0;
    for (; i < block_words; i += UNROLL, p += 4 * UNROLL) {
        if (!unrolled_all<UNROLL>([&](unsigned k) { return check(p + 4 * k, ~(i + k + 1), k); })) [[unlikely]]
            return fail(Report::INVERT_FILL, p + 4 * bad, ~(i + bad + 1));
    }
    for (; i < words; ++i, p += 4) {
        if (!check(p, ~(i + 1), 0))
            return fail(Report::INVERT_FILL, p, ~(i + 1));
    }
    return nullptr;
}

// Every word `value`, checked and inverted, checked again; reports every
// failing word, returns the last one.
template <class M>
uint8_t* specific_value(uint8_t* start, uint32_t length, uint32_t value)
{
    const uint32_t words = length / 4;
    const uint32_t block_words = words - words % UNROLL;
    const uint32_t inverse = ~value;
    uint8_t* last_failure = nullptr;
    uint8_t* const block_end = word_at(start, block_words);
    uint8_t* const end = word_at(start, words);

    uint8_t* p = start;
    for (; p != block_end; p += 4 * UNROLL)
        unrolled<UNROLL>([&](unsigned k) { M::store(p + 4 * k, value); });
    for (; p != end; p += 4)
        M::store(p, value);

    auto check_invert = [&](uint8_t* word) {
        if (M::load(word) != value) [[unlikely]] {
            report_word(Report::FILL, SPECIFIC_NAME, word, value, M::load);
            last_failure = word;
        }
        M::store(word, inverse);
    };
    for (p = start; p != block_end; p += 4 * UNROLL)
        unrolled<UNROLL>([&](unsigned k) { check_invert(p + 4 * k); });
    for (; p != end; p += 4)
        check_invert(p);

    auto check = [&](uint8_t* word) {
        if (M::load(word) != inverse) [[unlikely]] {
            report_word(Report::INVERT_FILL, SPECIFIC_NAME, word, inverse, M::load);
            last_failure = word;
        }
    };
    for (p = start; p != block_end; p += 4 * UNROLL)
        unrolled<UNROLL>([&](unsigned k) { check(p + 4 * k); });
    for (; p != end; p += 4)
        check(p);
    return last_failure;
}

// One pass of the random value test: visit(word, x) for every word in order,
// x running through the LFSR sequence after `seed`, LFSR_JUMP values to a
// block (see lfsr.h).
template <class Visit>
[[gnu::always_inline]] inline void lfsr_pass(uint8_t* start, uint32_t length, uint32_t seed, Visit&& visit)
{
    const uint32_t words = length / 4;
    const uint32_t block_words = words - words % LFSR_JUMP;
    uint8_t* const block_end = word_at(start, block_words);
    uint8_t* const end = word_at(start, words);
    uint32_t x = seed;
    uint8_t* p = start;
    for (; p != block_end; p += 4 * LFSR_JUMP) {
        const uint32_t jumped = lfsr_jump(x);
        const LfsrWindow window(x, jumped);
        unrolled<LFSR_JUMP>([&](unsigned k) { visit(p + 4 * k, window.after(k + 1)); });
        x = jumped;
    }
    for (; p != end; p += 4) {
        x = ddr_lfsr_next(x);
        visit(p, x);
    }
}

// LFSR values after `seed`, checked and inverted, checked again; reports every
// failing word, returns the last one.
template <class M>
uint8_t* random_value(uint8_t* start, uint32_t length, uint32_t seed)
{
    uint8_t* last_failure = nullptr;
    lfsr_pass(start, length, seed, [](uint8_t* word, uint32_t x) { M::store(word, x); });
    lfsr_pass(start, length, seed, [&](uint8_t* word, uint32_t x) {
        if (M::load(word) != x) [[unlikely]] {
            report_word(Report::FILL, RANDOM_NAME, word, x, M::load);
            last_failure = word;
        }
        M::store(word, ~x);
    });
    lfsr_pass(start, length, seed, [&](uint8_t* word, uint32_t x) {
        if (M::load(word) != ~x) [[unlikely]] {
            report_word(Report::INVERT_FILL, RANDOM_NAME, word, ~x, M::load);
            last_failure = word;
        }
    });
    return last_failure;
}

}  // namespace pattern_walk
