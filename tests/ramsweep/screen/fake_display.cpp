/*
 * Answers framebuffer and console requests for the screen code through a table of plain functions.
 * These carry no context argument, so they find their display through one global pointer, and one
 * FakeDisplay at a time can be in use. Requests go through a common recorder that logs them and
 * decides whether they fail; the two queries fill in their result only after it succeeds.
 */
#include "fake_display.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "files.h"
#include "ramsweep/screen/screen_hooks.h"

namespace {
FakeDisplay* active = nullptr;

// Name of the file behind `fd`, "?" when it is not open.
std::string file_name(int fd)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[512];
    // readlink adds no terminator, so one byte of the buffer is kept for it.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0)
        return "?";
    target[n] = '\0';
    std::string path(target);
    return path.substr(path.rfind('/') + 1);
}
}  // namespace

struct FakeDisplayRequests {
    static int record(DisplayRequest request, int fd, const std::string& text)
    {
        // Recording comes before the failure check, so failed requests are listed too.
        active->requests_.push_back(file_name(fd) + " " + text);
        const auto& failing = active->failing_;
        bool closed = fcntl(fd, F_GETFD) < 0;
        if (closed || std::find(failing.begin(), failing.end(), request) != failing.end()) {
            // A closed descriptor wins over a requested failure: EBADF, not EINVAL.
            errno = closed ? EBADF : EINVAL;
            return -1;
        }
        return 0;
    }

    static int set_console_mode(int fd, int mode)
    {
        return record(DisplayRequest::SET_CONSOLE_MODE, fd, "KDSETMODE " + std::to_string(mode));
    }

    static int get_fixed_info(int fd, fb_fix_screeninfo* fi)
    {
        if (record(DisplayRequest::GET_FIXED_INFO, fd, "FBIOGET_FSCREENINFO") < 0)
            return -1;
        *fi = {};
        fi->line_length = active->panel_.line_length;
        fi->smem_len = active->panel_.smem_len;
        return 0;
    }

    static int get_variable_info(int fd, fb_var_screeninfo* vi)
    {
        if (record(DisplayRequest::GET_VARIABLE_INFO, fd, "FBIOGET_VSCREENINFO") < 0)
            return -1;
        *vi = {};
        const FakePanel& panel = active->panel_;
        vi->xres = panel.xres;
        vi->yres = panel.yres;
        // The virtual height equals the visible one, so a caller that wants two pages must ask for
        // them itself.
        vi->xres_virtual = panel.xres;
        vi->yres_virtual = panel.yres;
        vi->bits_per_pixel = panel.bits_per_pixel;
        vi->yoffset = panel.yoffset;
        return 0;
    }

    static int put_variable_info(int fd, fb_var_screeninfo* vi)
    {
        return record(DisplayRequest::PUT_VARIABLE_INFO, fd,
                      "FBIOPUT_VSCREENINFO yres_virtual=" + std::to_string(vi->yres_virtual) +
                          " yoffset=" + std::to_string(vi->yoffset));
    }

    static int blank(int fd, int mode)
    {
        return record(DisplayRequest::BLANK, fd, "FBIOBLANK " + std::to_string(mode));
    }
};

namespace {
// The entries are positional and must follow the member order of DisplayIoctls.
constexpr DisplayIoctls FAKE_IOCTLS = {
    FakeDisplayRequests::set_console_mode,  FakeDisplayRequests::get_fixed_info, FakeDisplayRequests::get_variable_info,
    FakeDisplayRequests::put_variable_info, FakeDisplayRequests::blank,
};
}  // namespace

FakeDisplay::FakeDisplay(const std::string& root, const FakePanel& panel)
    : panel_(panel), framebuffer_path_(root + "/dev/graphics/fb0"), console_path_(root + "/dev/tty0")
{
    write_file(console_path_, "");
    write_file(framebuffer_path_, std::string(panel.smem_len, '\xA5'));
    // `active` is set before the hooks go in and cleared after they come out, because the recorder
    // dereferences it unchecked.
    active = this;
    set_screen_hooks({.display_ioctls = &FAKE_IOCTLS});
}

FakeDisplay::~FakeDisplay()
{
    set_screen_hooks({});
    active = nullptr;
}

void FakeDisplay::fail(DisplayRequest request) { failing_.push_back(request); }
