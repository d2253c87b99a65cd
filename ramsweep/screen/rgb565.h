// Colours are RGB565 values: red in bits 15-11, green in 10-5, blue in 4-0.
#pragma once

#include <cstdint>

inline constexpr uint16_t COLOUR_BLACK = 0x0000;

// 8-bit components of a colour; the low bits repeat the top bits, so full
// intensity stays 0xFF.
inline constexpr uint8_t rgb565_red8(uint16_t c)
{
    unsigned r5 = (c >> 11) & 0x1F;
    return static_cast<uint8_t>((r5 << 3) | (r5 >> 2));
}
inline constexpr uint8_t rgb565_green8(uint16_t c)
{
    unsigned g6 = (c >> 5) & 0x3F;
    return static_cast<uint8_t>((g6 << 2) | (g6 >> 4));
}
inline constexpr uint8_t rgb565_blue8(uint16_t c)
{
    unsigned b5 = c & 0x1F;
    return static_cast<uint8_t>((b5 << 3) | (b5 >> 2));
}

// The word stored for a colour in a 32 bits per pixel framebuffer: opaque
// alpha, then red, green, blue. The panel's own field offsets are not used.
inline constexpr uint32_t rgb565_to_argb8888(uint16_t c)
{
    return 0xFF000000u | uint32_t{rgb565_red8(c)} << 16 | uint32_t{rgb565_green8(c)} << 8 | rgb565_blue8(c);
}

static_assert(rgb565_to_argb8888(0xFFFF) == 0xFFFFFFFF);
static_assert(rgb565_to_argb8888(0x001F) == 0xFF0000FF);
static_assert(rgb565_to_argb8888(0x0770) == 0xFF00EF84);
static_assert(rgb565_to_argb8888(0xFD00) == 0xFFFFA200);
