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

inline constexpr std::array<std::array<uint32_t, 256>, 4> LFSR_JUMP_TABLE = [] {
    std::array<std::array<uint32_t, 256>, 4> table{};
    for (unsigned byte = 0; byte < 4; ++byte)
        for (uint32_t value = 0; value < 256; ++value)
            table[byte][value] = lfsr_steps(value << (8 * byte), LFSR_JUMP);
    return table;
}();

// The state LFSR_JUMP steps after x.
constexpr uint32_t lfsr_jump(uint32_t x)
{
    return LFSR_JUMP_TABLE[0][x & 0xFF] ^ LFSR_JUMP_TABLE[1][(x >> 8) & 0xFF] ^ LFSR_JUMP_TABLE[2][(x >> 16) & 0xFF] ^
           LFSR_JUMP_TABLE[3][x >> 24];
}

// The states 1 … LFSR_JUMP steps after x, given jumped = lfsr_jump(x).
struct LfsrWindow {
    uint64_t bits;
    constexpr LfsrWindow(uint32_t x, uint32_t jumped) : bits((uint64_t{jumped} << 32) | x) {}
    constexpr uint32_t after(unsigned steps) const { return static_cast<uint32_t>(bits >> steps); }
};

constexpr bool lfsr_jump_matches_steps(uint32_t x, unsigned blocks)
{
    for (unsigned b = 0; b < blocks; ++b) {
        const uint32_t jumped = lfsr_jump(x);
        const LfsrWindow window(x, jumped);
        uint32_t stepped = x;
        for (unsigned k = 1; k <= LFSR_JUMP; ++k) {
            stepped = ddr_lfsr_next(stepped);
            if (window.after(k) != stepped)
                return false;
        }
        x = jumped;
    }
    return true;
}
static_assert(lfsr_jump_matches_steps(0x7DA4C39E, 100));
static_assert(lfsr_jump_matches_steps(0xFFFFFFFF, 20) && lfsr_jump_matches_steps(0x80000001, 20) &&
              lfsr_jump_matches_steps(0, 2));
