// The built-in 8x8 bitmap font: one glyph for each character 0x20 to 0x7F.
// A glyph is eight rows, top row first; in each row byte bit 7 is the
// leftmost pixel.
#pragma once

#include <array>
#include <cstdint>

inline constexpr unsigned FONT_FIRST = 0x20;
inline constexpr unsigned FONT_LAST = 0x7F;
inline constexpr unsigned FONT_GLYPHS = FONT_LAST - FONT_FIRST + 1;

using Glyph = std::array<uint8_t, 8>;

inline constexpr bool font_has(unsigned char c) { return c >= FONT_FIRST && c <= FONT_LAST; }

// The glyph of `c`, which must be a character the font has.
const Glyph& font_glyph(unsigned char c);
