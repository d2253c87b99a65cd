// A display for tests: "/dev/graphics/fb0" and "/dev/tty0" of a fixture
// tree are plain files (the framebuffer file is really mapped), and the
// driver requests are answered from a panel description and recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FakePanel {
    uint32_t xres = 720;
    uint32_t yres = 1280;
    uint32_t bits_per_pixel = 32;
    uint32_t line_length = 720 * 4;
    uint32_t smem_len = 720 * 4 * 1280 * 2;
    uint32_t yoffset = 0;  // page shown when the screen is opened
};

enum class DisplayRequest { SET_CONSOLE_MODE, GET_FIXED_INFO, GET_VARIABLE_INFO, PUT_VARIABLE_INFO, BLANK };

class FakeDisplay {
public:
    // Creates <root>/dev/tty0 and <root>/dev/graphics/fb0 (smem_len bytes of
    // 0xA5) and installs the fake requests until destruction.
    FakeDisplay(const std::string& root, const FakePanel& panel);
    ~FakeDisplay();
    FakeDisplay(const FakeDisplay&) = delete;
    FakeDisplay& operator=(const FakeDisplay&) = delete;

    // Makes every later `request` fail with EINVAL.
    void fail(DisplayRequest request);

    // One line per request, in order: the device's file name, the request
    // and its argument, e.g. "tty0 KDSETMODE 1", "fb0 FBIOBLANK 0",
    // "fb0 FBIOPUT_VSCREENINFO yres_virtual=2560 yoffset=1280".
    const std::vector<std::string>& requests() const { return requests_; }

    const std::string& framebuffer_path() const { return framebuffer_path_; }
    const std::string& console_path() const { return console_path_; }

private:
    friend struct FakeDisplayRequests;
    FakePanel panel_;
    std::string framebuffer_path_;
    std::string console_path_;
    std::vector<DisplayRequest> failing_;
    std::vector<std::string> requests_;
};
