// Reads drawn pages back for tests: raw pixels, the text of a row (each cell
// matched against the font) and the colours a row was drawn in.
#pragma once

#include <cstdint>
#include <set>
#include <string>

// The stored value of pixel (x, y): a 16-bit word or a 32-bit word,
// following the current text grid.
uint32_t stored_pixel(const uint8_t* page, uint32_t x, uint32_t y);

// The characters of text row `row`, blanks at the end removed; a cell that
// matches no glyph reads as '\x01'. Undrawn cells must hold 0 to read as blanks.
std::string row_text(const uint8_t* page, uint32_t row);

// Whether a stored pixel shows anything: black is 0 at 16 bits and opaque
// black (0xFF000000) at 32 bits; a cleared framebuffer holds 0 in both.
bool lit(uint32_t stored);

// Stored values of the row's lit pixels.
std::set<uint32_t> row_colours(const uint8_t* page, uint32_t row);
