// The /proc/self/fd name of a descriptor, for the calls that take nothing
// but a path (mount(2) and the union's option text, a second open of an
// O_PATH descriptor): the kernel resolves that name to the very object the
// descriptor holds, wherever renames have taken it since.
#pragma once

#include <array>
#include <cstddef>

inline constexpr size_t DESCRIPTOR_PATH_BYTES = 32;  // "/proc/self/fd/" and a descriptor number
using DescriptorPath = std::array<char, DESCRIPTOR_PATH_BYTES>;

// Writes the name of `fd` into `buffer`; false when that name does not lead
// to the object `fd` holds (where /proc is missing).
bool descriptor_path(int fd, DescriptorPath& buffer);
