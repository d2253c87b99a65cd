/*
 * Builds device paths by putting a process-wide root, empty until set_device_root() fills it,
 * before each fixed path.
 */
#include "platform/device_path.h"

#include <cstdio>
#include <cstring>

namespace {
std::array<char, 256> device_root{};
}

void set_device_root(const char* root)
{
    device_root.fill(0);
    if (root != nullptr)
        snprintf(device_root.data(), device_root.size(), "%s", root);
}

DevicePath::DevicePath(const char* fixed)
{
    int n = snprintf(buf_.data(), buf_.size(), "%s%s", device_root.data(), fixed);
    // snprintf returns the uncut length, so 512 already means the NUL did not fit.
    if (n < 0 || static_cast<size_t>(n) >= buf_.size())
        buf_[0] = '\0';
}
