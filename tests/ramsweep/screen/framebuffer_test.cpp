/*
 * Tests text drawing into a page in memory and the life of the screen from opening to flipping and
 * closing. draw_init sets a shared grid that the page size, the pixel readers and the drawing
 * depend on, so a page has to be made after it. Pages start out filled with a sentinel, which
 * tells pixels drawn black from pixels never written. The screen tests run against a FakeDisplay,
 * and compare captured output, recorded requests, open descriptors and the bytes in the
 * framebuffer file.
 */
#include "ramsweep/screen/framebuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "device_root.h"
#include "fake_display.h"
#include "output_capture.h"
#include "ramsweep/screen/font8x8.h"
#include "screen_reader.h"

namespace {

constexpr uint8_t SENTINEL = 0x5A;
constexpr uint32_t SENTINEL16 = 0x5A5A;

// Returns void because ASSERT_EQ needs it; a failure leaves this helper but not the calling test.
void quiet_draw_init(uint32_t width, uint32_t height, uint32_t bytes_per_pixel)
{
    int result = 0;
    capture_output([&] { result = draw_init(width, height, bytes_per_pixel); });
    ASSERT_EQ(result, 0);
}

// A page of the current grid, every byte `fill`.
std::vector<uint8_t> make_page(uint8_t fill = SENTINEL) { return std::vector<uint8_t>(page_bytes(), fill); }

// The text goes through "%s", so percent signs in it are not taken as formats. The result is the
// echoed line, not what was drawn.
std::string quiet_draw(uint8_t* page, uint32_t row, uint32_t col, uint16_t colour, const char* text)
{
    return capture_output([&] { draw_text(page, row, col, colour, "%s", text); }).out;
}

// Every pixel of the cell at (row, col) is `lit` where `glyph` has a set bit
// and black elsewhere.
void expect_cell(const uint8_t* page, uint32_t row, uint32_t col, const Glyph& glyph, uint32_t lit)
{
    const TextGrid& g = text_grid();
    // With four bytes per pixel black is opaque, so its top byte is 0xFF and differs from zeroed
    // memory.
    const uint32_t black = g.bytes_per_pixel == 2 ? 0 : 0xFF000000u;
    int wrong = 0;
    for (uint32_t y = 0; y < g.cell_h; ++y)
        for (uint32_t x = 0; x < g.cell_w; ++x) {
            // Maps a pixel back to its font bit, with the highest bit leftmost. In a 16x24 cell
            // the scales are 2 and 3, so pixel (4, 3) is glyph row 1, bit 7 - 2 = 5.
            bool set = (glyph[y / g.scale_y] >> (7 - x / g.scale_x)) & 1;
            uint32_t pixel = stored_pixel(page, col * g.cell_w + x, row * g.cell_h + y);
            // `wrong` goes up only on a mismatch, which limits the report to three pixels per
            // cell.
            if (pixel != (set ? lit : black) && wrong++ < 3)
                ADD_FAILURE() << "cell " << row << "," << col << " pixel " << x << "," << y << " is " << std::hex
                              << pixel;
        }
}

bool cell_untouched(const uint8_t* page, uint32_t row, uint32_t col)
{
    const TextGrid& g = text_grid();
    // The sentinel byte repeated to the width of one stored pixel.
    uint32_t sentinel = g.bytes_per_pixel == 2 ? SENTINEL16 : 0x5A5A5A5Au;
    for (uint32_t y = 0; y < g.cell_h; ++y)
        for (uint32_t x = 0; x < g.cell_w; ++x)
            if (stored_pixel(page, col * g.cell_w + x, row * g.cell_h + y) != sentinel)
                return false;
    return true;
}

struct GeometryCase {
    uint32_t width, height, bytes_per_pixel;
    int result;
    uint32_t cell_w, cell_h, cols, rows;
    const char* printed;
};

// Cells are 16x24 up to a width of 1024 and 32x48 from 1025 on. Partial cells are dropped: 1280 /
// 24 gives 53 rows with 8 lines left over, and 1025 / 32 gives 32 columns.
constexpr GeometryCase GEOMETRY_CASES[] = {
    {720, 1280, 4, 0, 16, 24, 45, 53, "draw_init: w: 720, h: 1280, bpp: 4\n"},
    {1088, 1920, 4, 0, 32, 48, 34, 40, "draw_init: w: 1088, h: 1920, bpp: 4\n"},
    {1024, 600, 2, 0, 16, 24, 64, 25, "draw_init: w: 1024, h: 600, bpp: 2\n"},
    {1025, 600, 2, 0, 32, 48, 32, 12, "draw_init: w: 1025, h: 600, bpp: 2\n"},
    {720, 1280, 3, -1, 16, 24, 45, 53, ""},
    {720, 1280, 1, -1, 16, 24, 45, 53, ""},
    {0, 1280, 0, -1, 16, 24, 0, 53, ""},
};

TEST(DrawInit, SetsTheGridAndAcceptsOnlyTwoOrFourBytesPerPixel)
{
    for (const GeometryCase& c : GEOMETRY_CASES) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " bpp " << c.bytes_per_pixel);
        int result = 0;
        Captured got = capture_output([&] { result = draw_init(c.width, c.height, c.bytes_per_pixel); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(got.out, c.printed);
        // The grid is checked for refused pixel sizes as well: draw_init returns -1 and prints
        // nothing, yet the fields hold the new values.
        const TextGrid& g = text_grid();
        EXPECT_EQ(g.width, c.width);
        EXPECT_EQ(g.height, c.height);
        EXPECT_EQ(g.bytes_per_pixel, c.bytes_per_pixel);
        EXPECT_EQ(g.row_bytes, c.width * c.bytes_per_pixel);
        EXPECT_EQ(g.cell_w, c.cell_w);
        EXPECT_EQ(g.cell_h, c.cell_h);
        EXPECT_EQ(g.cols, c.cols);
        EXPECT_EQ(g.rows, c.rows);
        EXPECT_EQ(page_bytes(), c.height * c.width * c.bytes_per_pixel);
    }
}

// Both heights used below give two rows, so row 1 can be drawn while row 0 serves as the untouched
// neighbour.
struct PixelFormat {
    uint32_t width, height, bytes_per_pixel;
};

// Both font sizes, both pixel sizes.
constexpr PixelFormat PIXEL_FORMATS[] = {{128, 48, 2}, {128, 48, 4}, {1088, 96, 2}, {1088, 96, 4}};

TEST(DrawText, ExpandsKnownGlyphsAtBothScalesAndPixelSizes)
{
    constexpr Glyph A = {0x00, 0x3C, 0x42, 0x42, 0x7E, 0x42, 0x42, 0x00};
    constexpr Glyph DASH = {0x00, 0x00, 0x00, 0x7E, 0x00, 0x00, 0x00, 0x00};
    // Byte 0x7F draws as a solid block, which other tests use to light whole cells.
    constexpr Glyph BLOCK = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    constexpr Glyph BLANK = {};
    for (const PixelFormat& f : PIXEL_FORMATS) {
        SCOPED_TRACE(testing::Message() << f.width << " bpp " << f.bytes_per_pixel);
        quiet_draw_init(f.width, f.height, f.bytes_per_pixel);
        std::vector<uint8_t> page = make_page();
        quiet_draw(page.data(), 1, 1, 0xFD00, "A-\x7F ");
        // 0xFD00 is 5-6-5 red 31, green 40, blue 0. Widened to eight bits, green becomes (40 << 2)
        // | (40 >> 4) = 0xA2, and the top byte is set to 0xFF.
        uint32_t lit = f.bytes_per_pixel == 2 ? 0xFD00 : 0xFFFFA200;
        expect_cell(page.data(), 1, 1, A, lit);
        expect_cell(page.data(), 1, 2, DASH, lit);
        expect_cell(page.data(), 1, 3, BLOCK, lit);
        expect_cell(page.data(), 1, 4, BLANK, lit);
        // The rest of the row is padded with black, so the last column no longer holds the
        // sentinel.
        expect_cell(page.data(), 1, text_grid().cols - 1, BLANK, lit);
        EXPECT_TRUE(cell_untouched(page.data(), 1, 0));
        EXPECT_TRUE(cell_untouched(page.data(), 0, 1));
    }
}

struct ColourCase {
    uint32_t bytes_per_pixel;
    uint16_t colour;
    uint32_t stored;
};

// Four-byte pixels are widened and two-byte ones stored as given. For 0x0770 green 59 becomes 0xEF
// and blue 16 becomes (16 << 3) | (16 >> 2) = 0x84.
constexpr ColourCase COLOUR_CASES[] = {
    {4, 0x001F, 0xFF0000FF}, {4, 0x0770, 0xFF00EF84}, {4, 0xFD00, 0xFFFFA200},
    {4, 0xFFFF, 0xFFFFFFFF}, {2, 0x0770, 0x0770},     {2, 0x001F, 0x001F},
};

TEST(DrawText, StoresColoursAsThePixelSizeWants)
{
    for (const ColourCase& c : COLOUR_CASES) {
        SCOPED_TRACE(testing::Message() << "bpp " << c.bytes_per_pixel << " colour " << std::hex << c.colour);
        quiet_draw_init(64, 24, c.bytes_per_pixel);
        std::vector<uint8_t> page = make_page();
        quiet_draw(page.data(), 0, 0, c.colour, "\x7F");
        EXPECT_EQ(stored_pixel(page.data(), 0, 0), c.stored);
        // The opposite corner of the 16x24 cell, so the block must reach its last pixel.
        EXPECT_EQ(stored_pixel(page.data(), 15, 23), c.stored);
    }
}

TEST(DrawText, CutsLongLinesAndPadsShortOnesToTheRowEnd)
{
    quiet_draw_init(730, 48, 2);  // 45 cells and 10 pixels to spare
    std::vector<uint8_t> page = make_page();
    const std::string long_line = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmn";
    quiet_draw(page.data(), 0, 0, 0xFFFF, long_line.c_str());
    // The line has 50 characters, of which the first 45 fit.
    EXPECT_EQ(row_text(page.data(), 0), long_line.substr(0, 45));
    for (uint32_t y = 0; y < 24; ++y)
        for (uint32_t x = 720; x < 730; ++x)
            ASSERT_EQ(stored_pixel(page.data(), x, y), SENTINEL16) << x << "," << y;

    // Drawn over the long line on the same page: the padding has to erase the old text from column
    // 2 on.
    quiet_draw(page.data(), 0, 0, 0xFFFF, "AB");
    EXPECT_EQ(row_text(page.data(), 0), "AB");
    for (uint32_t y = 0; y < 24; ++y)
        for (uint32_t x = 2 * 16; x < 720; ++x)
            ASSERT_EQ(stored_pixel(page.data(), x, y), 0u) << x << "," << y;
    EXPECT_TRUE(cell_untouched(page.data(), 1, 0));
}

TEST(DrawText, RowAtRowsIsEchoedButNotDrawn)
{
    quiet_draw_init(128, 72, 4);  // 3 rows; the page is exactly 3 rows long
    std::vector<uint8_t> page = make_page();
    const std::vector<uint8_t> before = page;
    EXPECT_EQ(quiet_draw(page.data(), 3, 0, 0xFFFF, "off screen"), "printing off screen\n");
    EXPECT_EQ(page, before);
    // The row itself must be compared with the limit: 0xFFFFFFFF * 24 would wrap around in 32
    // bits.
    EXPECT_EQ(quiet_draw(page.data(), 0xFFFFFFFF, 0, 0xFFFF, "far off"), "printing far off\n");
    EXPECT_EQ(page, before);
    quiet_draw(page.data(), 2, 0, 0xFFFF, "last");
    EXPECT_EQ(row_text(page.data(), 2), "last");
}

TEST(DrawText, SkipsBytesOutsideTheFontWithoutAdvancing)
{
    quiet_draw_init(128, 24, 2);  // 8 cells
    std::vector<uint8_t> page = make_page();
    quiet_draw(page.data(), 0, 0, 0xFFFF, "HHHHHHHH");
    // The literal is split because "\x80C" would be read as one longer hex escape.
    quiet_draw(page.data(), 0, 0, 0xFFFF,
               "A\nB\x80"
               "C");
    // The newline and 0x80 take up no cell, so C lands in column 2. They do count towards the
    // length that sets the padding: 5 bytes leave 8 - 5 = 3 blanks, which cover columns 3 to 5,
    // and the old HH stays in 6 and 7.
    EXPECT_EQ(row_text(page.data(), 0), "ABC   HH");
}

TEST(DrawText, StartsAtTheGivenColumnAndStopsAtTheRowEnd)
{
    quiet_draw_init(128, 24, 2);
    std::vector<uint8_t> page = make_page();
    // Columns 5 to 7 are left, so three of the eight letters are drawn.
    quiet_draw(page.data(), 0, 5, 0xFFFF, "ABCDEFGH");
    for (uint32_t col = 0; col < 5; ++col)
        EXPECT_TRUE(cell_untouched(page.data(), 0, col)) << col;
    EXPECT_EQ(row_text(page.data(), 0).substr(5), "ABC");

    std::vector<uint8_t> other = make_page();
    // Column 8 is one past the last, so neither text nor padding may be written.
    quiet_draw(other.data(), 0, 8, 0xFFFF, "A");
    EXPECT_EQ(other, make_page());
}

TEST(DrawText, EchoesTheFormattedLineCutAt255Characters)
{
    quiet_draw_init(128, 24, 2);
    std::vector<uint8_t> page = make_page();
    EXPECT_EQ(capture_output([&] { draw_text(page.data(), 0, 0, 0xFFFF, "value %d and %s", 42, "text"); }).out,
              "printing value 42 and text\n");
    EXPECT_EQ(row_text(page.data(), 0), "value 42");

    const std::string long_text(300, 'x');
    // The cut applies to the formatted text; the "printing " prefix and the newline come on top of
    // the 255 characters.
    EXPECT_EQ(quiet_draw(page.data(), 0, 0, 0xFFFF, long_text.c_str()), "printing " + long_text.substr(0, 255) + "\n");
}

TEST(DrawText, DrawsNoMoreCellsThanTheLineBufferHolds)
{
    quiet_draw_init(8200, 48, 2);  // 256 cells of 32 pixels
    ASSERT_EQ(text_grid().cols, 256u);
    std::vector<uint8_t> page = make_page();
    quiet_draw(page.data(), 0, 0, 0xFFFF, std::string(300, 'A').c_str());
    EXPECT_EQ(row_text(page.data(), 0).substr(0, 255), std::string(255, 'A'));
    // The row has one cell more than the 255 characters kept, and that cell is not even padded.
    EXPECT_TRUE(cell_untouched(page.data(), 0, 255));
}

class ScreenInit : public testing::Test {
protected:
    // Closes the screen even when an ASSERT ends a test early. It runs after the test's local
    // FakeDisplay is gone, and again after tests that have closed the screen themselves.
    void TearDown() override { screen_close(); }

    // screen_init with its output captured.
    int init()
    {
        int result = 0;
        Captured got = capture_output([&] { result = screen_init(); });
        out = got.out;
        err = got.err;
        return result;
    }

    // `first` is the number of requests seen earlier, so the result holds those made after that
    // point.
    std::vector<std::string> requests_since(const FakeDisplay& display, size_t first)
    {
        return {display.requests().begin() + static_cast<long>(first), display.requests().end()};
    }

    DeviceRoot root;
    std::string out;
    std::string err;
};

TEST_F(ScreenInit, SwitchesTheConsoleMapsClearsAndUnblanks)
{
    FakeDisplay display(root.path(), FakePanel{});
    // Counted once the display exists, so the difference comes from screen_init alone.
    int fds_before = open_fd_count();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(out, "fb_open: w: 720, h: 1280, line_length: 2880 bits_per_pixel: 32 fi.smem_len=7372800\n"
                   "draw_init: w: 720, h: 1280, bpp: 4\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(display.requests(), (std::vector<std::string>{"tty0 KDSETMODE 1", "fb0 FBIOGET_FSCREENINFO",
                                                            "fb0 FBIOGET_VSCREENINFO", "fb0 FBIOBLANK 0"}));
    EXPECT_EQ(open_fd_count(), fds_before + 1);  // the console is closed again
    // 720 * 4 * 1280 * 2 bytes: both pages are cleared, and none of the 0xA5 filler is left.
    EXPECT_EQ(read_file(display.framebuffer_path()), std::string(7372800, '\0'));
    EXPECT_TRUE(screen_has_second_page());

    // Drawing reaches the framebuffer's memory: row 1 of "A" lights pixel (4, 3).
    quiet_draw(screen_base(), 0, 0, 0xFFFF, "A");
    std::string memory = read_file(display.framebuffer_path());
    EXPECT_EQ(memory.substr((3 * 720 + 4) * 4, 4), "\xFF\xFF\xFF\xFF");
    // Pixel 3 falls on glyph bit 6, which is clear. The length is given because the string starts
    // with zero bytes.
    EXPECT_EQ(memory.substr((3 * 720 + 3) * 4, 4), std::string("\0\0\0\xFF", 4));  // opaque black

    screen_close();
    EXPECT_EQ(screen_base(), nullptr);
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST_F(ScreenInit, TakesTheGridWidthFromTheLineLength)
{
    FakePanel panel;
    // Lines of 1536 bytes at 2 bytes per pixel are 768 pixels wide, which gives 48 columns; the
    // visible width of 720 would give 45.
    panel.line_length = 768 * 2;
    panel.bits_per_pixel = 16;
    panel.smem_len = 768 * 2 * 1280 * 2;
    FakeDisplay display(root.path(), panel);
    ASSERT_EQ(init(), 0);
    EXPECT_NE(out.find("draw_init: w: 768, h: 1280, bpp: 2\n"), std::string::npos) << out;
    EXPECT_EQ(text_grid().cols, 48u);
}

TEST_F(ScreenInit, CarriesOnWithoutConsoleAndWhenUnblankOrFlipFails)
{
    FakeDisplay display(root.path(), FakePanel{});
    // Removed after the display has created it, so opening the console fails and no KDSETMODE is
    // recorded.
    unlink(display.console_path().c_str());
    display.fail(DisplayRequest::BLANK);
    display.fail(DisplayRequest::PUT_VARIABLE_INFO);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(display.requests().front(), "fb0 FBIOGET_FSCREENINFO");
    screen_flip();
    // The fake records a request before failing it, so the refused flip still shows up here.
    EXPECT_EQ(display.requests().back(), "fb0 FBIOPUT_VSCREENINFO yres_virtual=2560 yoffset=1280");
}

TEST_F(ScreenInit, FlipsBetweenTheTwoPages)
{
    for (uint32_t first_offset : {0u, 1280u}) {
        SCOPED_TRACE(first_offset);
        FakePanel panel;
        panel.yoffset = first_offset;
        FakeDisplay display(root.path(), panel);
        ASSERT_EQ(init(), 0);
        size_t opened = display.requests().size();
        screen_flip();
        screen_flip();
        // A flip shows the page that is not visible at the time, so the first target depends on
        // the panel's offset at opening.
        std::string shown_first = first_offset == 0 ? "1280" : "0";
        std::string shown_next = first_offset == 0 ? "0" : "1280";
        EXPECT_EQ(requests_since(display, opened),
                  (std::vector<std::string>{"fb0 FBIOPUT_VSCREENINFO yres_virtual=2560 yoffset=" + shown_first,
                                            "fb0 FBIOPUT_VSCREENINFO yres_virtual=2560 yoffset=" + shown_next}));
        // The next case needs a fresh init, and the screen has to be closed while this display is
        // still installed.
        screen_close();
    }
}

struct InitFailure {
    const char* what;
    bool no_framebuffer;
    bool fail_fixed_info;
    bool fail_variable_info;
    uint32_t bits_per_pixel;
    uint32_t smem_len;
    const char* out;
    const char* err;
};

#define LOCATION "Ln 106 screen_init system/utils/ramsweep_mode/screen \n"
// Both arguments must be string literals, as they are joined with the text around them at compile
// time.
#define FB_OPEN_LINE(bits, smem)                                                                                       \
    "fb_open: w: 720, h: 1280, line_length: 2880 bits_per_pixel: " bits " fi.smem_len=" smem "\n"

// The cases follow the order of the steps, so later ones also expect the output of the steps that
// worked. A smem_len of 0 makes mmap fail with EINVAL. Pixels of 24 bits take three bytes and
// those of 4 bits less than one, and draw_init refuses both after the framebuffer has been opened.
const InitFailure INIT_FAILURES[] = {
    {"no framebuffer", true, false, false, 32, 7372800, "screen_init: fb_open failed\n" LOCATION, ""},
    {"fixed info", false, true, false, 32, 7372800, "fp_open: cannot open fb0\nscreen_init: fb_open failed\n" LOCATION,
     ""},
    {"variable info", false, false, true, 32, 7372800,
     "fp_open: failed to get fb0 info\nscreen_init: fb_open failed\n" LOCATION, ""},
    {"map", false, false, false, 32, 0, FB_OPEN_LINE("32", "0") "screen_init: fb_open failed\n" LOCATION,
     "failed to mmap framebuffer\n: Invalid argument\n"},
    {"24 bits", false, false, false, 24, 7372800, FB_OPEN_LINE("24", "7372800") "draw_init:  failed\n" LOCATION, ""},
    {"4 bits", false, false, false, 4, 7372800, FB_OPEN_LINE("4", "7372800") "draw_init:  failed\n" LOCATION, ""},
};

TEST_F(ScreenInit, FailsWithItsMessagesAndLeavesNothingOpen)
{
    for (const InitFailure& c : INIT_FAILURES) {
        SCOPED_TRACE(c.what);
        FakePanel panel;
        panel.bits_per_pixel = c.bits_per_pixel;
        panel.smem_len = c.smem_len;
        // Constructing the display writes both device files again, so a framebuffer removed in one
        // case is back for the next.
        FakeDisplay display(root.path(), panel);
        if (c.no_framebuffer)
            unlink(display.framebuffer_path().c_str());
        if (c.fail_fixed_info)
            display.fail(DisplayRequest::GET_FIXED_INFO);
        if (c.fail_variable_info)
            display.fail(DisplayRequest::GET_VARIABLE_INFO);
        int fds_before = open_fd_count();
        EXPECT_EQ(init(), -1);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        // Holds for the late failures too, where the framebuffer was already open and mapped.
        EXPECT_EQ(open_fd_count(), fds_before);
        EXPECT_EQ(screen_base(), nullptr);
        // The console is switched before the framebuffer is tried, so this request comes first in
        // failed runs as well.
        EXPECT_EQ(display.requests().front(), "tty0 KDSETMODE 1");
    }
}

struct ShortMemoryCase {
    uint32_t smem_len;
    bool second_page;
    uint32_t rows;
    const char* flips;  // yres_virtual and yoffset of two flips
};

// Bytes in one page of the default panel: 3686400.
constexpr uint32_t PAGE = 720 * 4 * 1280;

// One byte short of two pages gives up the second page: the virtual height drops to 1280 and flips
// stay at offset 0.
constexpr ShortMemoryCase SHORT_MEMORY_CASES[] = {
    {2 * PAGE, true, 53, "2560/1280 2560/0"},
    {2 * PAGE - 1, false, 53, "1280/0 1280/0"},
    {PAGE, false, 53, "1280/0 1280/0"},
    {PAGE / 2, false, 26, "1280/0 1280/0"},  // 26 rows of 24 lines fit in 640 lines
};

TEST_F(ScreenInit, KeepsEveryFrameInsideAShortMapping)
{
    for (const ShortMemoryCase& c : SHORT_MEMORY_CASES) {
        SCOPED_TRACE(c.smem_len);
        FakePanel panel;
        panel.smem_len = c.smem_len;
        FakeDisplay display(root.path(), panel);
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(screen_has_second_page(), c.second_page);
        EXPECT_EQ(text_grid().rows, c.rows);
        // Every row the grid offers can be drawn, up to the last.
        for (uint32_t row = 0; row <= c.rows; ++row)
            quiet_draw(screen_base(), row, 0, 0xFFFF, "\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F");
        size_t opened = display.requests().size();
        screen_flip();
        screen_flip();
        std::string flips;
        for (const std::string& r : requests_since(display, opened)) {
            unsigned virtual_lines = 0, offset = 0;
            // Reduces a request to "2560/1280" form. If the text does not match, the zeros remain
            // and the comparison fails.
            sscanf(r.c_str(), "fb0 FBIOPUT_VSCREENINFO yres_virtual=%u yoffset=%u", &virtual_lines, &offset);
            flips += (flips.empty() ? "" : " ") + std::to_string(virtual_lines) + "/" + std::to_string(offset);
        }
        EXPECT_EQ(flips, c.flips);
        screen_close();
        // Closing restores the default of two pages, even after a mapping that had room for one.
        EXPECT_TRUE(screen_has_second_page());
    }
}

}  // namespace
