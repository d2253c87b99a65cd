// The random value test's 32-bit LFSR: shift right by one, feedback
// bit 0 ^ bit 1 ^ bit 21 ^ bit 31 into bit 31.
#pragma once

#include <array>
#include <cstdint>

constexpr uint32_t ddr_lfsr_next(uint32_t x)
{
    const uint32_t feedback = (x ^ (x >> 1) ^ (x >> 21) ^ (x >> 31)) & 1u;
    return (x >> 1) | (feedback << 31);
}

static_assert(ddr_lfsr_next(1) == 0x80000000u && ddr_lfsr_next(2) == 0x80000001u && ddr_lfsr_next(3) == 1u &&
              ddr_lfsr_next(0) == 0u);

// Thirty-two steps at once. Each step shifts one feedback bit in at the top,
// so after 32 steps the state is made of nothing but the 32 bits shifted in,
// and every state on the way is a 32-bit window of the 64 bits
// (state after 32 steps : state now): the state after k steps is that pair
// shifted right by k. The step is linear over GF(2) (shifts and XORs, no
// constant), so the state after 32 steps is the XOR of the states after 32
// steps from each byte of the current state alone: four table lookups. The
// values of a block then do not wait for one another, and a block waits for
// the one before it only through the lookups.
inline constexpr unsigned LFSR_JUMP = 32;

constexpr uint32_t lfsr_steps(uint32_t x, unsigned steps)
{
    for (unsigned i = 0; i < steps; ++i)
        x = ddr_lfsr_next(x);
    return x;
}

// The state `steps` steps after each value of one byte of the state, the
// other bytes 0. Four arrays rather than one table of four rows: the loops
// then keep one base register per array and look a byte up with a single
// indexed load, where one table's rows would cost an address addition each.
constexpr std::array<uint32_t, 256> lfsr_byte_table(unsigned byte, unsigned steps)
{
    std::array<uint32_t, 256> table{};
    for (uint32_t value = 0; value < 256; ++value)
        table[value] = lfsr_steps(value << (8 * byte), steps);
    return table;
}
inline constexpr std::array<uint32_t, 256> LFSR_JUMP_BYTE0 = lfsr_byte_table(0, LFSR_JUMP);
inline constexpr std::array<uint32_t, 256> LFSR_JUMP_BYTE1 = lfsr_byte_table(1, LFSR_JUMP);
inline constexpr std::array<uint32_t, 256> LFSR_JUMP_BYTE2 = lfsr_byte_table(2, LFSR_JUMP);
inline constexpr std::array<uint32_t, 256> LFSR_JUMP_BYTE3 = lfsr_byte_table(3, LFSR_JUMP);

// The state LFSR_JUMP steps after x.
constexpr uint32_t lfsr_jump(uint32_t x)
{
    return LFSR_JUMP_BYTE0[x & 0xFF] ^ LFSR_JUMP_BYTE1[(x >> 8) & 0xFF] ^ LFSR_JUMP_BYTE2[(x >> 16) & 0xFF] ^
           LFSR_JUMP_BYTE3[x >> 24];
}

// The state k steps after x (1 <= k <= LFSR_JUMP), given jumped =
// lfsr_jump(x): the low 32 - k bits are x's top bits, the top k bits are
// jumped's low bits, each half shifted and the two joined.
constexpr uint32_t lfsr_after(uint32_t x, uint32_t jumped, unsigned k)
{
    return k == LFSR_JUMP ? jumped : (x >> k) | (jumped << (LFSR_JUMP - k));
}

// Whether `value` is lfsr_after(x, jumped, k), without building the value:
// the two parts lie in separate bits, so an exclusive or with x's part
// leaves jumped's, and on ARM both shifts fold into the exclusive or and the
// compare as shifted operands. Also true of the complements:
// ~lfsr_after(x, jumped, k) is lfsr_after(~x, ~jumped, k).
constexpr bool lfsr_after_is(uint32_t value, uint32_t x, uint32_t jumped, unsigned k)
{
    return k == LFSR_JUMP ? value == jumped : (value ^ (x >> k)) == jumped << (LFSR_JUMP - k);
}

constexpr bool lfsr_jump_matches_steps(uint32_t x, unsigned blocks)
{
    for (unsigned b = 0; b < blocks; ++b) {
        const uint32_t jumped = lfsr_jump(x);
        uint32_t stepped = x;
        for (unsigned k = 1; k <= LFSR_JUMP; ++k) {
            stepped = ddr_lfsr_next(stepped);
            if (lfsr_after(x, jumped, k) != stepped || !lfsr_after_is(stepped, x, jumped, k) ||
                !lfsr_after_is(~stepped, ~x, ~jumped, k) || lfsr_after_is(stepped ^ (1u << (k - 1)), x, jumped, k))
                return false;
        }
        x = jumped;
    }
    return true;
}
static_assert(lfsr_jump_matches_steps(0x7DA4C39E, 100));
static_assert(lfsr_jump_matches_steps(0xFFFFFFFF, 20) && lfsr_jump_matches_steps(0x80000001, 20) &&
              lfsr_jump_matches_steps(0, 2));
