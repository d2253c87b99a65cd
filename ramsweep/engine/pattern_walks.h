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
// Each block also hints the memory PREFETCH_AHEAD bytes on to the cache; the
// hint reads no word for the program and faults nowhere, so which words are
// accessed, how wide and in what order stays as it was.
//
// A pass that only reads (the last of each fill test) needs no branch per
// word: it reads a group of CHECK_GROUP words into registers, compares them
// with one chain of conditional compares and branches once. Only a group
// that failed is looked at word by word, from the values already read: a
// fault that shows once is reported even when a second read would look
// right. A pass that reads and then writes a word keeps its branch per word,
// as the report (which reads the word again) must come before the write.
//
// Each fill test states the fewest instructions per word its passes need on
// the phone's ARMv7 cores; tools/bench counts what the code executes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "ramsweep/engine/arm_tuned.h"
#include "ramsweep/engine/lfsr.h"
#include "ramsweep/engine/pattern_tests.h"  // the names in the report lines
#include "ramsweep/engine/report_lines.h"

namespace pattern_walk {

inline constexpr uint32_t PATTERN = 0xAAAAAAAA;
inline constexpr uint32_t ANTIPATTERN = 0x55555555;
// Words per unrolled block of the fill loops: the loop's own compare and
// branch then cost 2 / 32 instruction per word and pass.
inline constexpr unsigned BLOCK_WORDS = 32;
// Words read into registers before one compare chain and branch: as many as
// the registers hold beside a pass's own (pointer, end, values, LFSR state).
inline constexpr unsigned CHECK_GROUP = 8;
static_assert(BLOCK_WORDS % CHECK_GROUP == 0);
// How far ahead of the block at hand the prefetch hint reaches: about a
// page, so that the next page is on its way before the loop gets there. The
// most that PLD's offset reaches (4095) from the pointer after its step.
inline constexpr uintptr_t PREFETCH_AHEAD = 4096 - 128;

// The prefetch hint of one block: PLD on ARMv7, PREFETCHT0 on x86, nothing
// where the compiler knows no such instruction. The ARM-tuned form hints
// once per block, as the instruction itself is what the in-order cores pay;
// the portable form once per 64-byte line, the line of most processors.
[[gnu::always_inline]] inline void prefetch_block(const uint8_t* block)
{
    __builtin_prefetch(block + PREFETCH_AHEAD);
    if constexpr (!ENGINE_ARM_TUNED)
        __builtin_prefetch(block + PREFETCH_AHEAD + 64);
}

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
    for (; p != block_end; p += 4 * BLOCK_WORDS) {
        prefetch_block(p);
        unrolled<BLOCK_WORDS>([&](unsigned k) __attribute__((always_inline)) { step(p + 4 * k); });
    }
    for (; p != end; p += 4)
        step(p);
}

// ---- the compare chains of the read-only passes ----
//
// Each takes the CHECK_GROUP values read and says whether all are what they
// should be. The ARM-tuned form (arm_tuned.h): one compare, then conditional
// compares that run only while all before them matched, and the flags say
// the verdict: no branch until the chain's end. The IT instructions make the
// same text Thumb-2 code; in ARM code (which pattern_tests.cpp is) they
// assemble to nothing. The portable form: plain comparisons of the values
// read, left to the compiler.
using CheckGroup = std::array<uint32_t, CHECK_GROUP>;  // one group's values, as read

// values[k] == expected for every k.
[[gnu::always_inline]] inline bool group_is(const CheckGroup& v, uint32_t expected)
{
#if ENGINE_ARM_TUNED
    static_assert(CHECK_GROUP == 8);
    bool equal;
    asm("cmp %[v0], %[e]\n\t"
        "itttt eq\n\t"
        "cmpeq %[v1], %[e]\n\tcmpeq %[v2], %[e]\n\tcmpeq %[v3], %[e]\n\tcmpeq %[v4], %[e]\n\t"
        "ittt eq\n\t"
        "cmpeq %[v5], %[e]\n\tcmpeq %[v6], %[e]\n\tcmpeq %[v7], %[e]"
        : "=@cceq"(equal)
        : [v0] "r"(v[0]), [v1] "r"(v[1]), [v2] "r"(v[2]), [v3] "r"(v[3]), [v4] "r"(v[4]), [v5] "r"(v[5]),
          [v6] "r"(v[6]), [v7] "r"(v[7]), [e] "r"(expected));
    return equal;
#else
    return [&]<unsigned... k>(std::integer_sequence<unsigned, k...>) __attribute__((always_inline)) {
        return ((v[k] == expected) && ...);
    }(std::make_integer_sequence<unsigned, CHECK_GROUP>{});
#endif
}

// values[k] == first - FIRST - k for every k: the group FIRST words into a
// block whose first word should be `first`. The offsets are immediates, so
// that the loop keeps one expected value per block, not one per group.
template <unsigned FIRST>
[[gnu::always_inline]] inline bool group_descends_from(const CheckGroup& v, uint32_t first)
{
#if ENGINE_ARM_TUNED
    static_assert(CHECK_GROUP == 8);
    bool equal;
    uint32_t t;
#define RAMSWEEP_DESCENDING(n) "subeq %[t], %[e], %[o" #n "]\n\tcmpeq %[v" #n "], %[t]\n\t"
    // The group's first compare, then the chain; for the block's first group
    // the expected value is `first` itself.
#define RAMSWEEP_DESCENDING_GROUP(head)                                                                           \
    asm(head "itttt eq\n\t" RAMSWEEP_DESCENDING(1) RAMSWEEP_DESCENDING(2)                                       \
        "itttt eq\n\t" RAMSWEEP_DESCENDING(3) RAMSWEEP_DESCENDING(4)                                            \
        "itttt eq\n\t" RAMSWEEP_DESCENDING(5) RAMSWEEP_DESCENDING(6)                                            \
        "itt eq\n\t" RAMSWEEP_DESCENDING(7)                                                                     \
        : "=@cceq"(equal), [t] "=&r"(t)                                                                         \
        : [v0] "r"(v[0]), [v1] "r"(v[1]), [v2] "r"(v[2]), [v3] "r"(v[3]), [v4] "r"(v[4]), [v5] "r"(v[5]),      \
          [v6] "r"(v[6]), [v7] "r"(v[7]), [e] "r"(first), [o0] "i"(FIRST), [o1] "i"(FIRST + 1),               \
          [o2] "i"(FIRST + 2), [o3] "i"(FIRST + 3), [o4] "i"(FIRST + 4), [o5] "i"(FIRST + 5),                   \
          [o6] "i"(FIRST + 6), [o7] "i"(FIRST + 7))
    if constexpr (FIRST == 0)
        RAMSWEEP_DESCENDING_GROUP("cmp %[v0], %[e]\n\t");
    else
        RAMSWEEP_DESCENDING_GROUP("sub %[t], %[e], %[o0]\n\tcmp %[v0], %[t]\n\t");
#undef RAMSWEEP_DESCENDING_GROUP
#undef RAMSWEEP_DESCENDING
    return equal;
#else
    return [&]<unsigned... k>(std::integer_sequence<unsigned, k...>) __attribute__((always_inline)) {
        return ((v[k] == first - FIRST - k) && ...);
    }(std::make_integer_sequence<unsigned, CHECK_GROUP>{});
#endif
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

// The random value test's check reads groups of 4: beside 8 values,
// the four lookup tables' bases, the pointer, the end and the states would
// not fit in ARM's registers, and the tables' bases would be reloaded from
// the stack in every block.
inline constexpr unsigned LFSR_CHECK_GROUP = 4;
static_assert(LFSR_JUMP % LFSR_CHECK_GROUP == 0);
using LfsrCheckGroup = std::array<uint32_t, LFSR_CHECK_GROUP>;

// values[k] == lfsr_after(x, jumped, FIRST + k + 1) for every k: the words
// FIRST + 1 … FIRST + LFSR_CHECK_GROUP steps into a block (see random_value).
template <unsigned FIRST>
[[gnu::always_inline]] inline bool group_is_lfsr(const LfsrCheckGroup& v, uint32_t x, uint32_t jumped)
{
    static_assert(FIRST % LFSR_CHECK_GROUP == 0 && FIRST + LFSR_CHECK_GROUP <= LFSR_JUMP);
#if ENGINE_ARM_TUNED
    // Word k's value is (x >> k) | (jumped << (32 - k)): an exclusive or with
    // x's part must leave jumped's. For the block's last word x >> 32 is 0,
    // which ARM's immediate shift encodes too.
    bool equal;
    uint32_t t;
    asm("eor %[t], %[v0], %[x], lsr %[r0]\n\t"
        "cmp %[t], %[j], lsl %[l0]\n\t"
        "itttt eq\n\t"
        "eoreq %[t], %[v1], %[x], lsr %[r1]\n\tcmpeq %[t], %[j], lsl %[l1]\n\t"
        "eoreq %[t], %[v2], %[x], lsr %[r2]\n\tcmpeq %[t], %[j], lsl %[l2]\n\t"
        "itt eq\n\t"
        "eoreq %[t], %[v3], %[x], lsr %[r3]\n\tcmpeq %[t], %[j], lsl %[l3]"
        : "=@cceq"(equal), [t] "=&r"(t)
        : [v0] "r"(v[0]), [v1] "r"(v[1]), [v2] "r"(v[2]), [v3] "r"(v[3]), [x] "r"(x), [j] "r"(jumped),
          [r0] "i"(FIRST + 1), [r1] "i"(FIRST + 2), [r2] "i"(FIRST + 3), [r3] "i"(FIRST + 4),
          [l0] "i"(31 - FIRST), [l1] "i"(30 - FIRST), [l2] "i"(29 - FIRST), [l3] "i"(28 - FIRST));
    return equal;
#else
    return [&]<unsigned... k>(std::integer_sequence<unsigned, k...>) __attribute__((always_inline)) {
        return ((v[k] == lfsr_after(x, jumped, FIRST + k + 1)) && ...);
    }(std::make_integer_sequence<unsigned, LFSR_CHECK_GROUP>{});
#endif
}

// The words of a group from `group` into registers, in increasing order.
template <class M, size_t N>
[[gnu::always_inline]] inline void read_group(const uint8_t* group, std::array<uint32_t, N>& v)
{
    unrolled<N>([&](unsigned k) __attribute__((always_inline)) { v[k] = M::load(group + 4 * k); });
}

// step(std::integral_constant<unsigned, g>) for g = 0 … K-1, unrolled: for
// the steps that need their place as a constant (an immediate shift).
template <unsigned K, class Step>
[[gnu::always_inline]] inline void unrolled_constant(Step&& step)
{
    [&]<unsigned... g>(std::integer_sequence<unsigned, g...>) __attribute__((always_inline)) {
        (step(std::integral_constant<unsigned, g>{}), ...);
    }(std::make_integer_sequence<unsigned, K>{});
}

// The place of the first value of a failed group that is not first - k.
[[gnu::cold, gnu::noinline]] inline unsigned first_not_descending(CheckGroup v, uint32_t first)
{
    unsigned k = 0;
    while (k + 1 < CHECK_GROUP && v[k] == first - k)
        ++k;
    return k;
}

// Words i + 1, checked and inverted, checked again; stops at the first fault.
//
// Instructions per block of 32 words on ARMv7 (ARM code), the fewest these
// passes need with one 32-bit access per word; in every pass the loop's
// compare and branch and the prefetch hint, 3 (the pointer's step folds into
// an access as write-back):
// - fill: value step, store: 2 * 32 + 3 = 67;
// - check and invert: load, compare, branch, value step, store:
//   5 * 32 + 3 = 163;
// - check, by groups of 8: load and compare each (all but a group's first
//   compare conditional), one branch per group, and for every word but the
//   block's first its expected value (the block's first - k, k an
//   immediate), then the block's step of its first value:
//   32 * 2 + 4 + 31 + 1 + 3 = 103.
// That is 333 per 32 words, 10.41 per word.
//
// The check and invert pass needs no register for i + 1 besides the one for
// the value it writes: w == i + 1 exactly when w + ~i == 0 (~i is -(i + 1)),
// and the complement written then is ~(i + 1) = ~i - 1, the next ~i. The
// check pass reads a whole group before it compares, so a fault there has
// the rest of its group read (not written) before the test stops at it.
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
        prefetch_block(p);
        const bool good = unrolled_all<BLOCK_WORDS>(
            [&](unsigned k) __attribute__((always_inline)) { return check_invert(p + 4 * k); });
        if (!good) [[unlikely]]
            return fail(Report::FILL, ~not_index, -not_index);
    }
    for (; p != end; p += 4) {
        if (!check_invert(p)) [[unlikely]]
            return fail(Report::FILL, ~not_index, -not_index);
    }

    uint32_t expected = ~1u;  // ~(i + 1) of the word at hand, or of a group's first
    for (p = start; p != block_end; p += 4 * BLOCK_WORDS) {
        prefetch_block(p);
        // The failing word found from the pointer and the expected value
        // alone: the loop then keeps no register for the area's start.
        bool good = true;
        unrolled_constant<BLOCK_WORDS / CHECK_GROUP>([&](auto g) __attribute__((always_inline)) {
            constexpr unsigned first = decltype(g)::value * CHECK_GROUP;
            if (!good)
                return;
            CheckGroup v;
            read_group<M>(p + 4 * first, v);
            if (!group_descends_from<first>(v, expected)) [[unlikely]] {
                const unsigned k = first_not_descending(v, expected - first);
                p += 4 * (first + k);
                expected -= first + k;
                good = false;
            }
        });
        if (good) [[likely]] {
            expected -= BLOCK_WORDS;
        } else {
            report_word(Report::INVERT_FILL, ARITHMETIC_NAME, p, expected, M::load);
            return p;
        }
    }
    for (; p != end; p += 4) {
        if (M::load(p) != expected) [[unlikely]]
            return fail(Report::INVERT_FILL, ~expected - 1, expected);
        --expected;
    }
    return nullptr;
}

// The failing words of a failed group of the specific value test's check,
// from the values read: each reported; the last one.
template <class M>
[[gnu::cold, gnu::noinline]] uint8_t* specific_group_failures(uint8_t* group, CheckGroup v, uint32_t expected)
{
    uint8_t* last = nullptr;
    for (unsigned k = 0; k < CHECK_GROUP; ++k) {
        if (v[k] != expected) {
            report_word(Report::INVERT_FILL, SPECIFIC_NAME, group + 4 * k, expected, M::load);
            last = group + 4 * k;
        }
    }
    return last;
}

// Every word `value`, checked and inverted, checked again; reports every
// failing word, returns the last one.
//
// Instructions per block of 32 words on ARMv7 (ARM code), loop and prefetch
// hint 3 in every pass as above: fill: store, 32 + 3; check and invert:
// load, compare, branch, store, 4 * 32 + 3; check, by groups of 8: load
// each, compare each (all but the first conditional), one branch per group,
// 2 * 32 + 4 + 3. That is 237 per 32 words, 7.41 per word.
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

    auto check = [&](uint8_t* word, uint32_t found) __attribute__((always_inline)) {
        if (found != inverse) [[unlikely]] {
            report_word(Report::INVERT_FILL, SPECIFIC_NAME, word, inverse, M::load);
            last_failure = word;
        }
    };
    uint8_t* const block_end = word_at(start, words - words % BLOCK_WORDS);
    uint8_t* const end = word_at(start, words);
    uint8_t* p = start;
    for (; p != block_end; p += 4 * BLOCK_WORDS) {
        prefetch_block(p);
        unrolled<BLOCK_WORDS / CHECK_GROUP>([&](unsigned g) __attribute__((always_inline)) {
            uint8_t* const group = p + 4 * CHECK_GROUP * g;
            CheckGroup v;
            read_group<M>(group, v);
            if (!group_is(v, inverse)) [[unlikely]] {
                if (uint8_t* const failed = specific_group_failures<M>(group, v, inverse))
                    last_failure = failed;
            }
        });
    }
    for (; p != end; p += 4)
        check(p, M::load(p));
    return last_failure;
}

// The blocks of a pass of the random value test: block(p, x, jumped) for
// every whole block of LFSR_JUMP words from p, its words' values being the
// states 1 … LFSR_JUMP steps after x and jumped the last of them (see
// lfsr.h); then word(p, x, jumped, k) for each word left, k steps after x.
template <class Block, class Word>
[[gnu::always_inline]] inline void lfsr_blocks(uint8_t* start, uint32_t length, uint32_t seed, Block&& block,
                                               Word&& word)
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
        prefetch_block(p);
        block(p, x, jumped);
        x = jumped;
        jumped = lfsr_jump(x);
    }
    for (unsigned k = 1; p != end; p += 4, ++k)
        word(p, x, jumped, k);
}

// A word of a pass of the random value test: its value is the state k
// steps after x (1 <= k <= LFSR_JUMP), jumped being LFSR_JUMP steps after x.
// A word is checked against x and jumped without building the value
// (lfsr_after_is); the value is built only to be stored.
struct LfsrWord {
    uint32_t x, jumped;
    unsigned k;
    uint32_t expected() const { return lfsr_after(x, jumped, k); }
    bool holds(uint32_t found) const { return lfsr_after_is(found, x, jumped, k); }
};

// One pass of the random value test that visits every word in turn:
// visit(word, LfsrWord).
template <class Visit>
[[gnu::always_inline]] inline void lfsr_pass(uint8_t* start, uint32_t length, uint32_t seed, Visit&& visit)
{
    lfsr_blocks(
        start, length, seed,
        [&](uint8_t* p, uint32_t x, uint32_t jumped) __attribute__((always_inline)) {
            unrolled<LFSR_JUMP>([&](unsigned k) __attribute__((always_inline)) {
                visit(p + 4 * k, LfsrWord{x, jumped, k + 1});
            });
        },
        [&](uint8_t* word, uint32_t x, uint32_t jumped, unsigned k) __attribute__((always_inline)) {
            visit(word, LfsrWord{x, jumped, k});
        });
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

// The failing words of a group of the check pass, from the values
// read: each reported, and the last one left in `last`. Takes the states
// complemented, as the loop holds them. The loop's last failure lives where
// only this path touches it, so that the good path never moves it.
template <class M>
[[gnu::cold, gnu::noinline]] void random_group_failures(uint8_t* group, uint32_t not_x, uint32_t not_jumped,
                                                        unsigned first, uint32_t v0, uint32_t v1, uint32_t v2,
                                                        uint32_t v3, uint8_t*& last)
{
    static_assert(LFSR_CHECK_GROUP == 4);
    // The values one by one: a group passed whole would be stored to the
    // stack on the good path too.
    const LfsrCheckGroup v = {v0, v1, v2, v3};
    const uint32_t x = ~not_x;
    const uint32_t jumped = ~not_jumped;
    for (unsigned k = 0; k < LFSR_CHECK_GROUP; ++k) {
        if (v[k] != ~lfsr_after(x, jumped, first + k + 1)) {
            random_invert_failure<M>(group + 4 * k, x, jumped, first + k + 1);
            last = group + 4 * k;
        }
    }
}

// LFSR values after `seed`, checked and inverted, checked again; reports every
// failing word, returns the last one.
//
// The value k steps into a block is (x >> k) | (jumped << (32 - k)), the two
// parts in separate bits, and jumped itself for k = 32 (see lfsr_after_is).
// Instructions per block of 32 words on ARMv7 (ARM code), the fewest we
// found with one access per word:
// - in every pass the jump (lfsr_jump): four byte extractions, four table
//   loads, three exclusive ors: 11; the loop compare and branch: 2; the
//   prefetch hint: 1;
// - fill: each value 2 (shift, or with shifted operand), store:
//   31 * 3 + 1 + 14 = 108;
// - check and invert: load, exclusive or of x >> k, compare with
//   jumped << (32 - k), branch, complement of the value read, store:
//   31 * 6 + 5 + 14 = 205;
// - check, by groups of 4, against the complements ~x and ~jumped, whose
//   shifts are the complement's parts: load, exclusive or, compare (all but
//   the group's first conditional), one branch per group: 32 * 3 + 8, and
//   ~jumped once (~x is the last block's ~jumped): 105 + 14 = 119.
// That is 432 per 32 words, 13.5 per word. (The block's last word needs no
// exclusive or, as x >> 32 is 0; the chain keeps it to stay one text for
// every group.)
template <class M>
uint8_t* random_value(uint8_t* start, uint32_t length, uint32_t seed)
{
    uint8_t* last_failure = nullptr;
    lfsr_pass(start, length, seed, [](uint8_t* word, const LfsrWord& s) __attribute__((always_inline)) {
        M::store(word, s.expected());
    });
    lfsr_pass(start, length, seed, [&](uint8_t* word, const LfsrWord& s) __attribute__((always_inline)) {
        const uint32_t found = M::load(word);
        uint32_t inverse = ~found;  // on good memory the complement of the value read is ~x
        if (!s.holds(found)) [[unlikely]] {
            inverse = random_fill_failure<M>(word, s.x, s.jumped, s.k);
            last_failure = word;
        }
        M::store(word, inverse);
    });
    // ~value is the value of the complemented states, bit by bit.
    auto check_word = [&](uint8_t* word, uint32_t x, uint32_t jumped, unsigned k) __attribute__((always_inline)) {
        if (!lfsr_after_is(M::load(word), ~x, ~jumped, k)) [[unlikely]] {
            random_invert_failure<M>(word, x, jumped, k);
            last_failure = word;
        }
    };
    lfsr_blocks(
        start, length, seed,
        [&](uint8_t* p, uint32_t x, uint32_t jumped) __attribute__((always_inline)) {
            const uint32_t not_x = ~x;
            const uint32_t not_jumped = ~jumped;
            unrolled_constant<LFSR_JUMP / LFSR_CHECK_GROUP>([&](auto g) __attribute__((always_inline)) {
                constexpr unsigned first = decltype(g)::value * LFSR_CHECK_GROUP;
                uint8_t* const group = p + 4 * first;
                LfsrCheckGroup v;
                read_group<M>(group, v);
                if (!group_is_lfsr<first>(v, not_x, not_jumped)) [[unlikely]]
                    random_group_failures<M>(group, not_x, not_jumped, first, v[0], v[1], v[2], v[3], last_failure);
            });
        },
        check_word);
    return last_failure;
}

}  // namespace pattern_walk
