// Draws one frame of the status screen into a memory framebuffer, as the
// phone would show it, and writes it as a binary PPM (P6), the format of the
// emulated phone's screen dumps, which picture.py beside it reads:
//   status_screen OUTPUT.ppm [WIDTH HEIGHT BYTES_PER_PIXEL]
// The default panel is 720 x 1280 at 4 bytes per pixel.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ramsweep/screen/framebuffer.h"
#include "ramsweep/screen/rgb565.h"
#include "ramsweep/screen/status_screen.h"
#include "ramsweep/shared/menu.h"
#include "ramsweep/shared/run_status.h"

namespace {

// Cycle 3 of 10 with one failed pass; zone 5 the warmest, now and over the run.
constexpr TestStatus SAMPLE_STATUS = {.errors = 1,
                                      .memsize_mb = 1536,
                                      .cycle = 3,
                                      .max_cycles = 10,
                                      .temp_min = 33,
                                      .temp_max = 47,
                                      .temp_min_all = 29,
                                      .temp_max_all = 52,
                                      .temp_min_zone = 0,
                                      .temp_max_zone = 5,
                                      .temp_min_all_zone = 1,
                                      .temp_max_all_zone = 5};

// The frame's pixels as rows of R, G, B bytes.
std::vector<uint8_t> rgb_of(const std::vector<uint8_t>& frame, size_t pixels, uint32_t bytes_per_pixel)
{
    std::vector<uint8_t> rgb(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* pixel = frame.data() + i * bytes_per_pixel;
        if (bytes_per_pixel == 2) {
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
    return rgb;
}

bool write_ppm(const char* path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb)
{
    FILE* f = fopen(path, "wb");
    if (f == nullptr)
        return false;
    bool ok = fprintf(f, "P6\n%u %u\n255\n", width, height) > 0 && fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 5) {
        fprintf(stderr, "usage: %s OUTPUT.ppm [WIDTH HEIGHT BYTES_PER_PIXEL]\n", argv[0]);
        return 2;
    }
    uint32_t width = argc == 5 ? static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)) : 720;
    uint32_t height = argc == 5 ? static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)) : 1280;
    uint32_t bytes_per_pixel = argc == 5 ? static_cast<uint32_t>(strtoul(argv[4], nullptr, 10)) : 4;

    // The screen echoes every row it draws on standard output, as the phone's
    // console shows it; here the picture is the output.
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        perror("/dev/null");
        return 1;
    }
    if (draw_init(width, height, bytes_per_pixel) != 0) {
        fprintf(stderr, "%u bytes per pixel: the screen draws only 2 or 4\n", bytes_per_pixel);
        return 1;
    }
    std::vector<uint8_t> frame(2 * size_t{page_bytes()}, 0);
    set_msg_lines("Run the test.", "Run(Auto)/Stop RAM test", "", "power key down");
    status_printf("Running...");
    status_printf("Allocated 1536 MB in 6 slots");
    status_printf("1 pass reported errors");
    draw_status(frame.data(), SAMPLE_STATUS, 0, MENU.data(), 3725, "CHGR=usb, B=87%,31.5C,4.123v",
                "ON:0-3, 1.5Ghz, inter");

    if (!write_ppm(argv[1], width, height, rgb_of(frame, size_t{width} * height, bytes_per_pixel))) {
        perror(argv[1]);
        return 1;
    }
    fprintf(stderr, "%s: status screen of a %ux%u panel at %u bytes per pixel\n", argv[1], width, height,
            bytes_per_pixel);
    return 0;
}
