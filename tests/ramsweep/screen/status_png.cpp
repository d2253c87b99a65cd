// Draws one frame of the status screen into a memory framebuffer, as the
// phone would show it, and writes it to a PNG file:
//   status_screen_png OUTPUT.png [WIDTH HEIGHT BYTES_PER_PIXEL]
// The default panel is 720 x 1280 at 4 bytes per pixel.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "png_writer.h"
#include "ramsweep/shared/menu.h"
#include "ramsweep/screen/framebuffer.h"
#include "ramsweep/screen/rgb565.h"
#include "ramsweep/screen/status_screen.h"
#include "ramsweep/shared/test_status.h"

namespace {

// One error and a limit of ten cycles make the cycle row read "cycle: 3 of 10  errors:1" instead
// of its shorter form without a limit.
TestStatus sample_status()
{
    TestStatus s;
    s.errors = 1;
    s.memsize_mb = 1536;
    s.cycle = 3;
    s.max_cycles = 10;
    s.temp_max_zone = 5;
    s.temp_max = 47;
    s.temp_min_zone = 0;
    s.temp_min = 33;
    s.temp_max_all_zone = 5;
    s.temp_max_all = 52;
    s.temp_min_all_zone = 1;
    s.temp_min_all = 29;
    return s;
}

// Runs `draw` with standard output (the screen's echo) discarded.
template <typename Draw>
int quietly(Draw draw)
{
    // Text already buffered must leave before the descriptor is switched, or it would be discarded
    // too. The second flush, before the switch back, sends the echo to /dev/null instead of
    // letting it surface later.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    int result = draw();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    // The panel size is given whole or not at all: either the path alone or the path and all three
    // numbers.
    if (argc != 2 && argc != 5) {
        fprintf(stderr, "usage: %s OUTPUT.png [WIDTH HEIGHT BYTES_PER_PIXEL]\n", argv[0]);
        return 2;
    }
    uint32_t width = argc == 5 ? static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)) : 720;
    uint32_t height = argc == 5 ? static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)) : 1280;
    uint32_t bytes_per_pixel = argc == 5 ? static_cast<uint32_t>(strtoul(argv[4], nullptr, 10)) : 4;

    std::vector<uint8_t> memory;
    int drawn = quietly([&] {
        if (draw_init(width, height, bytes_per_pixel) != 0)
            return -1;
        // page_bytes() depends on draw_init, so the buffer can be sized only here. It holds two
        // pages because draw_status fills the second one as well.
        memory.assign(2 * size_t{page_bytes()}, 0);
        set_msg_lines("Run the test.", "Run(Auto)/Stop RAM test", "", "power key down");
        status_printf("Running...");
        status_printf("Allocated 1536 MB in 6 slots");
        status_printf("1 pass reported errors");
        // 3725 seconds show as 001:02:05, and selection 0 marks the first menu entry.
        draw_status(memory.data(), sample_status(), 0, MENU.data(), 3725, "CHGR=usb, B=87%,31.5C,4.123v",
                    "ON:0-3, 1.5Ghz, inter");
        return 0;
    });
    if (drawn != 0) {
        fprintf(stderr, "%u bytes per pixel: the screen draws only 2 or 4\n", bytes_per_pixel);
        return 1;
    }

    std::vector<uint8_t> rgb(size_t{width} * height * 3);
    // Converts the first page alone, taking its rows as packed without padding: pixel i starts at
    // i * bytes_per_pixel. For the default panel that is 921600 pixels.
    for (size_t i = 0; i < size_t{width} * height; ++i) {
        const uint8_t* pixel = memory.data() + i * bytes_per_pixel;
        if (bytes_per_pixel == 2) {
            // The 16-bit word is assembled low byte first; the rgb565 helpers then widen its three
            // fields to 8 bits.
            uint16_t c = static_cast<uint16_t>(pixel[0] | pixel[1] << 8);
            rgb[i * 3] = rgb565_red8(c);
            rgb[i * 3 + 1] = rgb565_green8(c);
            rgb[i * 3 + 2] = rgb565_blue8(c);
        } else {
            rgb[i * 3] = pixel[2];  // little-endian 0xAARRGGBB
            rgb[i * 3 + 1] = pixel[1];
            rgb[i * 3 + 2] = pixel[0];
        }
    }
    // Called outside quietly, so the closing message reaches the real standard output. Wrong usage
    // exits with 2, a refused depth or a failed write with 1.
    if (!write_png(argv[1], width, height, rgb.data())) {
        perror(argv[1]);
        return 1;
    }
    printf("%s: status screen of a %ux%u panel at %u bytes per pixel\n", argv[1], width, height, bytes_per_pixel);
    return 0;
}
