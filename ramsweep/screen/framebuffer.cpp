#include "ramsweep/screen/framebuffer.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/kd.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/device_path.h"
#include "ramsweep/screen/font8x8.h"
#include "ramsweep/screen/rgb565.h"
#include "ramsweep/screen/screen_hooks.h"
#include "ramsweep/shared/location_line.h"

namespace {

constexpr int LOCATION_LINE = 106;

// Panels wider than this get the font at twice the size.
constexpr uint32_t WIDE_PANEL_PIXELS = 1024;
// The largest cell draw_init can choose, 32 x 48 pixels. The glyph image and copy_cell's line
// buffer are sized by it, so a larger font scale must raise these too.
constexpr uint32_t MAX_CELL_W = 8 * 4;
constexpr uint32_t MAX_CELL_H = 8 * 6;

// One formatted line; the grid never draws more cells than it holds.
constexpr size_t LINE_BUFFER_BYTES = 256;
constexpr uint32_t LINE_CHARS_MAX = LINE_BUFFER_BYTES - 1;

// Both information blocks outlive fb_open: screen_close unmaps by fi.smem_len, and screen_flip
// edits vi and writes it back.
struct Framebuffer {
    uint8_t* base = nullptr;  // page 0; null while not mapped
    int fd = -1;
    fb_fix_screeninfo fi{};
    fb_var_screeninfo vi{};
};

// One font cell in RGB565, expanded once per character and copied into the
// page line by line.
struct GlyphImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::array<uint16_t, MAX_CELL_W * MAX_CELL_H> pixels{};
};

Framebuffer fb;
TextGrid grid;
GlyphImage glyph_image;
std::array<char, LINE_BUFFER_BYTES> line;
bool second_page = true;

void switch_console_to_graphics()
{
    int tty = open(device_path(CONSOLE_PATH).c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (tty < 0)
        return;
    screen_hooks().display_ioctls->set_console_mode(tty, KD_GRAPHICS);
    close(tty);
}

void close_fd()
{
    close(fb.fd);
    fb.fd = -1;
}

int fb_open()
{
    fb.fd = open(device_path(FRAMEBUFFER_PATH).c_str(), O_RDWR | O_CLOEXEC);
    if (fb.fd < 0)
        return -1;
    fb.fi = {};
    if (screen_hooks().display_ioctls->get_fixed_info(fb.fd, &fb.fi) < 0) {
        puts("fp_open: cannot open fb0");
        close_fd();
        return -1;
    }
    fb.vi = {};
    if (screen_hooks().display_ioctls->get_variable_info(fb.fd, &fb.vi) < 0) {
        puts("fp_open: failed to get fb0 info");
        close_fd();
        return -1;
    }
    printf("fb_open: w: %d, h: %d, line_length: %d bits_per_pixel: %d fi.smem_len=%d\n", static_cast<int>(fb.vi.xres),
           static_cast<int>(fb.vi.yres), static_cast<int>(fb.fi.line_length), static_cast<int>(fb.vi.bits_per_pixel),
           static_cast<int>(fb.fi.smem_len));
    void* map = mmap(nullptr, fb.fi.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fb.fd, 0);
    if (map == MAP_FAILED) {
        perror("failed to mmap framebuffer\n");
        close_fd();
        return -1;
    }
    fb.base = static_cast<uint8_t*>(map);
    memset(fb.base, 0, fb.fi.smem_len);
    return 0;
}

// Drivers normally give room for two pages; with less, all frames go to page
// 0 and the text rows are limited to those that lie inside the mapping.
void fit_grid_to_mapping()
{
    // Worked in 64 bits so that the products cannot wrap. For 1080 x 1920 at 4 bytes a page is
    // 8294400 bytes; a mapping of half that holds 4147200 / (48 * 4320) = 20 text rows instead of
    // 40.
    uint64_t mapped = fb.fi.smem_len;
    uint64_t page = uint64_t{grid.height} * grid.width * grid.bytes_per_pixel;
    second_page = mapped >= 2 * page;
    uint64_t row_span = uint64_t{grid.cell_h} * grid.row_bytes;
    if (mapped < page && row_span != 0)
        grid.rows = static_cast<uint32_t>(std::min<uint64_t>(grid.rows, mapped / row_span));
}

void expand_glyph(const Glyph& glyph, uint16_t colour)
{
    const uint32_t sx = grid.scale_x;
    const uint32_t sy = grid.scale_y;
    glyph_image.width = grid.cell_w;
    glyph_image.height = grid.cell_h;
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            uint16_t pixel = (glyph[y] >> (7 - x)) & 1 ? colour : COLOUR_BLACK;
            for (uint32_t dy = 0; dy < sy; ++dy) {
                uint16_t* block = &glyph_image.pixels[(y * sy + dy) * glyph_image.width + x * sx];
                std::fill(block, block + sx, pixel);
            }
        }
}

// Copies the image last expanded. There is no bounds check here: draw_text keeps row and column
// inside the grid.
void copy_cell(uint8_t* page, uint32_t row, uint32_t column)
{
    const size_t bpp = grid.bytes_per_pixel;
    uint8_t* dst = page + bpp * (size_t{row} * grid.cell_h * grid.width + size_t{column} * grid.cell_w);
    for (uint32_t y = 0; y < glyph_image.height; ++y, dst += grid.row_bytes) {
        const uint16_t* src = &glyph_image.pixels[y * glyph_image.width];
        if (bpp == 2) {
            memcpy(dst, src, glyph_image.width * sizeof(uint16_t));
        } else if (bpp == 4) {
            std::array<uint32_t, MAX_CELL_W> out;
            for (uint32_t x = 0; x < glyph_image.width; ++x)
                out[x] = rgb565_to_argb8888(src[x]);
            memcpy(dst, out.data(), glyph_image.width * sizeof(uint32_t));
        }
    }
}

}  // namespace

int screen_init()
{
    switch_console_to_graphics();
    if (fb_open() != 0) {
        puts("screen_init: fb_open failed");
        print_location(LOCATION_LINE, "screen_init", SCREEN_SOURCE);
        return -1;
    }
    screen_unblank();
    // The width comes from the line length, not xres, so that padding at the end of a line is
    // counted and rows stay aligned: 4352 bytes at 32 bits give 1088 pixels even if 1080 are
    // visible. A depth below 8 bits gives 0, which draw_init refuses.
    uint32_t bytes_per_pixel = fb.vi.bits_per_pixel / 8;
    uint32_t width = bytes_per_pixel != 0 ? fb.fi.line_length / bytes_per_pixel : 0;
    if (draw_init(width, fb.vi.yres, bytes_per_pixel) != 0) {
        puts("draw_init:  failed");
        // By now the framebuffer is open and mapped, so this failure has to release both.
        screen_close();
        print_location(LOCATION_LINE, "screen_init", SCREEN_SOURCE);
        return -1;
    }
    fit_grid_to_mapping();
    return 0;
}

void screen_close()
{
    // The null base and the -1 descriptor mark what is already released, so a repeated call skips
    // both steps.
    if (fb.base != nullptr)
        munmap(fb.base, fb.fi.smem_len);
    fb.base = nullptr;
    if (fb.fd >= 0)
        close_fd();
    second_page = true;
}

void screen_unblank() { screen_hooks().display_ioctls->blank(fb.fd, FB_BLANK_UNBLANK); }

void screen_flip()
{
    if (second_page) {
        fb.vi.yres_virtual = 2 * fb.vi.yres;
        fb.vi.yoffset = fb.vi.yoffset != 0 ? 0 : fb.vi.yres;
    } else {
        // Still written: some panels refresh only when the driver is told.
        fb.vi.yoffset = 0;
    }
    screen_hooks().display_ioctls->put_variable_info(fb.fd, &fb.vi);
}

int draw_init(uint32_t width, uint32_t height, uint32_t bytes_per_pixel)
{
    // A 720 x 1280 panel gets 16 x 24 cells, so 45 columns and 53 rows; 1080 x 1920 gets 32 x 48,
    // so 33 columns and 40 rows. Remainders at the right and bottom stay unused.
    bool wide = width > WIDE_PANEL_PIXELS;
    grid.scale_x = wide ? 4 : 2;
    grid.scale_y = wide ? 6 : 3;
    grid.width = width;
    grid.height = height;
    grid.bytes_per_pixel = bytes_per_pixel;
    grid.row_bytes = width * bytes_per_pixel;
    grid.cell_w = 8 * grid.scale_x;
    grid.cell_h = 8 * grid.scale_y;
    grid.rows = height / grid.cell_h;
    grid.cols = width / grid.cell_w;
    if (bytes_per_pixel != 2 && bytes_per_pixel != 4)
        return -1;
    printf("draw_init: w: %d, h: %d, bpp: %d\n", static_cast<int>(width), static_cast<int>(height),
           static_cast<int>(bytes_per_pixel));
    return 0;
}

void draw_text(uint8_t* page, uint32_t row, uint32_t col, uint16_t colour, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Text beyond 255 characters is cut here, before the echo and the drawing.
    vsnprintf(line.data(), line.size(), format, args);
    va_end(args);
    printf("printing %s\n", line.data());
    if (row >= grid.rows)
        return;

    // Padded to the full row so that a shorter line clears what a longer one left.
    const uint32_t cols = std::min(grid.cols, LINE_CHARS_MAX);
    // The padding overwrites the terminator, which is why it is set again below at cols, at most
    // index 255. That same write cuts a text longer than the row.
    size_t length = strlen(line.data());
    if (length < cols)
        memset(line.data() + length, ' ', cols - length);
    line[cols] = '\0';

    // A character the font lacks takes no cell, so what follows moves left: a newline between B
    // and C draws BC. The second condition stops a line that starts at a later column from running
    // past the grid.
    uint32_t column = col;
    for (uint32_t i = 0; i < cols && column < grid.cols; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (!font_has(c))
            continue;
        expand_glyph(font_glyph(c), colour);
        copy_cell(page, row, column);
        ++column;
    }
}

const TextGrid& text_grid() { return grid; }

uint32_t page_bytes() { return grid.height * grid.width * grid.bytes_per_pixel; }

uint8_t* screen_base() { return fb.base; }

bool screen_has_second_page() { return second_page; }
