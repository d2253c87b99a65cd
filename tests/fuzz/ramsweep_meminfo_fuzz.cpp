// Arbitrary bytes as /proc/meminfo. Property: the free memory read equals a
// plain reference (MemFree plus Cached of the first two such lines, summed
// without any overflow, in whole MB, held in 0..INT_MAX), so it is never
// negative and never wraps.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ramsweep/device/meminfo.h"
#include "sysfs_fixture.h"

namespace {

constexpr size_t LINE_KEPT = 255;  // bytes of a line the reader looks at
constexpr size_t NAME_KEPT = 63;

// The figure of a counted line, as the reference reads it; false for any
// other line.
bool reference_record(std::string line, __int128& value)
{
    line = line.substr(0, LINE_KEPT);
    line = line.substr(0, strlen(line.c_str()));
    size_t i = 0;
    while (i < line.size() && fuzz_fixture::is_blank(line[i]))
        i++;
    size_t name_start = i;
    while (i < line.size() && !fuzz_fixture::is_blank(line[i]) && i - name_start < NAME_KEPT)
        i++;
    std::string name = line.substr(name_start, i - name_start);
    if (name != "MemFree:" && name != "Cached:")
        return false;
    bool found = false;
    value = fuzz_fixture::leading_number(line.substr(i), LLONG_MIN, LLONG_MAX, &found);
    return found;
}

int reference_mb(const std::string& text)
{
    __int128 sum = 0;
    int matches = 0;
    size_t start = 0;
    while (matches < 2 && start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        __int128 value;
        if (reference_record(line, value)) {
            sum += value;
            matches++;
        }
    }
    __int128 mb = sum / 1024;
    return mb < 0 ? 0 : mb > INT_MAX ? INT_MAX : static_cast<int>(mb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    FILE* meminfo = fmemopen(text.empty() ? nullptr : text.data(), text.size(), "r");
    if (meminfo == nullptr && !text.empty())
        abort();
    int mb = meminfo == nullptr ? 0 : meminfo_mb(meminfo);
    if (meminfo != nullptr)
        fclose(meminfo);
    if (mb != reference_mb(text))
        __builtin_trap();
    return 0;
}
