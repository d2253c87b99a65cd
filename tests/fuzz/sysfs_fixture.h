// What the fuzz targets of ramsweep's readers share: a fixture tree that
// every device_path() of the process points into, fuzzed file contents
// written into it, and plain reference readings of those contents, written
// out step by step so that they share nothing with the code under test.
#pragma once

#include <climits>
#include <cstring>
#include <string>

#include <unistd.h>

#include "device_root.h"

namespace fuzz_fixture {

// Made at the first use, removed at the process's exit.
inline const DeviceRoot& tree()
{
    static const DeviceRoot root;
    return root;
}

inline const std::string& root() { return tree().path(); }

// Writes `content` as the fixture file standing for `device`.
inline void put(const std::string& device, const std::string& content) { tree().write(device, content); }

inline void erase(const std::string& device) { unlink(tree().at(device).c_str()); }

// `content` for a file present, or no file at all when `present` is false.
inline void put_or_erase(const std::string& device, bool present, const std::string& content)
{
    if (present)
        put(device, content);
    else
        erase(device);
}

// The text a reader of `size` bytes sees: the first size - 1 bytes, ended at
// the first NUL among them.
inline std::string read_text(const std::string& content, size_t size)
{
    std::string text = content.substr(0, size - 1);
    return text.substr(0, strlen(text.c_str()));
}

// The text cut at its first byte below 32.
inline std::string cut_at_control(const std::string& text)
{
    size_t n = 0;
    while (n < text.size() && static_cast<unsigned char>(text[n]) >= 32)
        n++;
    return text.substr(0, n);
}

inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A decimal number by atoi's rules: blanks, an optional sign, digits up to
// the first other byte. Held at `low`..`high`; `found` tells whether any
// digit came.
inline long long leading_number(const std::string& text, long long low, long long high, bool* found = nullptr)
{
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    __int128 magnitude = 0;
    size_t first_digit = i;
    const __int128 cap = static_cast<__int128>(1) << 70;  // far past either limit
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > cap)
            magnitude = cap;
    }
    if (found != nullptr)
        *found = i > first_digit;
    __int128 value = negative ? -magnitude : magnitude;
    return value < low ? low : value > high ? high : static_cast<long long>(value);
}

// read_sys_int's reading of a file's content.
inline int sys_int(const std::string& content)
{
    return static_cast<int>(leading_number(read_text(content, 32), INT_MIN, INT_MAX));
}

}  // namespace fuzz_fixture
