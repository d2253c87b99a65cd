/*
 * Recovers text from pixels by rebuilding the 8 x 8 bitmap of a cell and looking it up in a
 * reversed font table. stored_pixel does the addressing for both row_text and row_colours, and lit
 * decides what counts as drawn. Positions come from the current text_grid(), so the page must have
 * been drawn with that same grid.
 */
#include "screen_reader.h"

#include <cstring>
#include <map>

#include "ramsweep/screen/font8x8.h"
#include "ramsweep/screen/framebuffer.h"

namespace {

// Eight rows of eight bits fill the 64-bit key, the first row in the highest byte, so different
// bitmaps never share a key.
uint64_t glyph_key(const Glyph& glyph)
{
    uint64_t key = 0;
    for (uint8_t bits : glyph)
        key = key << 8 | bits;
    return key;
}

// Built at the first call and kept. If two characters have the same glyph, emplace keeps the lower
// code.
const std::map<uint64_t, char>& glyph_chars()
{
    static const std::map<uint64_t, char> chars = [] {
        std::map<uint64_t, char> m;
        for (unsigned c = FONT_FIRST; c <= FONT_LAST; ++c)
            m.emplace(glyph_key(font_glyph(static_cast<unsigned char>(c))), static_cast<char>(c));
        return m;
    }();
    return chars;
}

}  // namespace

bool lit(uint32_t stored) { return stored != 0 && stored != 0xFF000000u; }

uint32_t stored_pixel(const uint8_t* page, uint32_t x, uint32_t y)
{
    const TextGrid& g = text_grid();
    const uint8_t* at = page + size_t{y} * g.row_bytes + size_t{x} * g.bytes_per_pixel;
    if (g.bytes_per_pixel == 2) {
        uint16_t v;
        memcpy(&v, at, sizeof v);
        return v;
    }
    uint32_t v;
    memcpy(&v, at, sizeof v);
    return v;
}

std::string row_text(const uint8_t* page, uint32_t row)
{
    const TextGrid& g = text_grid();
    std::string text;
    for (uint32_t col = 0; col < g.cols; ++col) {
        Glyph glyph{};
        // Samples one pixel per scaled font dot, its top left one; the leftmost dot is bit 7.
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x)
                if (lit(stored_pixel(page, col * g.cell_w + x * g.scale_x, row * g.cell_h + y * g.scale_y)))
                    glyph[y] = static_cast<uint8_t>(glyph[y] | 0x80 >> x);
        auto found = glyph_chars().find(glyph_key(glyph));
        text += found != glyph_chars().end() ? found->second : '\x01';
    }
    // For an all-blank row the search gives npos, and npos + 1 wraps to 0, so the whole text is
    // erased.
    return text.erase(text.find_last_not_of(' ') + 1);
}

std::set<uint32_t> row_colours(const uint8_t* page, uint32_t row)
{
    const TextGrid& g = text_grid();
    std::set<uint32_t> colours;
    for (uint32_t y = row * g.cell_h; y < (row + 1) * g.cell_h; ++y)
        for (uint32_t x = 0; x < g.cols * g.cell_w; ++x)
            if (uint32_t v = stored_pixel(page, x, y); lit(v))
                colours.insert(v);
    return colours;
}
