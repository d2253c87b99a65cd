// The display: the console switched to graphics, the framebuffer mapped as
// two pages, and printf-formatted text lines drawn into a grid of font cells.
// Used by the controller thread only.
#pragma once

#include <cstdint>

inline constexpr const char* CONSOLE_PATH = "/dev/tty0";
inline constexpr const char* FRAMEBUFFER_PATH = "/dev/graphics/fb0";

// Text-cell geometry of the screen, set by draw_init.
struct TextGrid {
    uint32_t width = 0;            // pixels per framebuffer line
    uint32_t height = 0;           // pixel lines of one page
    uint32_t bytes_per_pixel = 0;  // 2 or 4
    uint32_t row_bytes = 0;        // bytes from one pixel line to the next
    uint32_t scale_x = 0;          // font magnification
    uint32_t scale_y = 0;
    uint32_t cell_w = 0;  // cell size in pixels
    uint32_t cell_h = 0;
    uint32_t rows = 0;  // text rows and columns
    uint32_t cols = 0;
};

// Takes the display over: console in graphics mode, framebuffer opened,
// mapped, cleared and unblanked, grid set. 0, or -1 after printing why.
int screen_init();
// Unmaps and closes the framebuffer; the console stays in graphics mode.
void screen_close();
void screen_unblank();
// Shows the other page by writing the screen information back.
void screen_flip();

// Sets the grid for pixel lines of `width` pixels; -1 (with the grid set all
// the same) unless `bytes_per_pixel` is 2 or 4.
int draw_init(uint32_t width, uint32_t height, uint32_t bytes_per_pixel);
// Formats one line and draws it into text row `row` of the page at `page`,
// from cell column `col`, in `colour` (RGB565) on black. The line is blank
// padded to the row's end and cut there; every call echoes the text on
// standard output, also for a row off the screen.
void draw_text(uint8_t* page, uint32_t row, uint32_t col, uint16_t colour, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

const TextGrid& text_grid();
// Bytes of one page: height x width x bytes per pixel.
uint32_t page_bytes();
// Page 0 of the open framebuffer, into which all drawing goes; null while closed.
uint8_t* screen_base();
// Whether the mapping holds a second page after the first (it does unless the
// driver offers less than two pages of memory). Before screen_init, true.
bool screen_has_second_page();
