#include "ramsweep/device/sysfs_file.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "descriptors/eintr.h"
#include "descriptors/unique_fd.h"
#include "platform/device_path.h"

namespace {

constexpr size_t INT_FILE_BYTES = 32;
constexpr size_t INT_TEXT_BYTES = 16;

ssize_t read_once(int fd, char* buf, size_t count)
{
    return retry_eintr([&] { return read(fd, buf, count); });
}

// atoi's rules, saturated: long is 64 bits wide on the build machine and 32
// bits on the phone, so the clamp keeps both builds' results the same.
int parse_int(const char* text)
{
    // For "3000000000" a 64-bit long holds the number and the clamp cuts it, while a 32-bit strtol
    // already stops at INT_MAX.
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

int read_sys_int(const char* path, int default_value)
{
    std::array<char, INT_FILE_BYTES> buf{};
    UniqueFd fd(open(device_path(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return default_value;
    ssize_t n = read_once(fd.get(), buf.data(), buf.size() - 1);
    if (n < 0)
        return default_value;
    // The default covers a failed open or read only; an empty or non-numeric file parses as 0.
    return parse_int(buf.data());
}

// Gives -1 only for a failed read; a file that does not open counts as 0 bytes, like an empty one.
int read_sys_str(const char* path, char* buf, size_t size)
{
    if (size == 0)
        return 0;
    buf[0] = '\0';
    UniqueFd fd(open(device_path(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return 0;
    ssize_t n = read_once(fd.get(), buf, size - 1);
    if (n < 0) {
        buf[0] = '\0';
        return -1;
    }
    buf[n] = '\0';
    return static_cast<int>(n);
}

void strip_ctrl(char* text)
{
    // Unsigned, so that bytes from 128 up are not taken for control bytes. The walk goes on past
    // each byte it zeroes and ends at the original terminator.
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p != 0; p++) {
        if (*p < 32)
            *p = 0;
    }
}

void write_sys_int(const char* path, int value)
{
    std::array<char, INT_TEXT_BYTES> text{};
    UniqueFd fd(open(device_path(path).c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) {
        perror("Fail to write sys file");
        return;
    }
    // The longest value, -2147483648, needs 11 characters and a terminator, within the 16 bytes.
    int len = snprintf(text.data(), text.size(), "%d", value);
    ssize_t written = write(fd.get(), text.data(), static_cast<size_t>(len));
    (void)written;
}
