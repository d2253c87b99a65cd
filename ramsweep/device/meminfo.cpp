#include "ramsweep/device/meminfo.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/device_path.h"

namespace {

constexpr size_t MEMINFO_LINE_BYTES = 256;
using MeminfoLine = std::array<char, MEMINFO_LINE_BYTES>;

// The next line without its end, cut to the buffer; the rest of a longer
// line is skipped, so that it cannot pass for a record of its own. False at
// the end of the input.
bool read_line(FILE* f, MeminfoLine& line)
{
    size_t n = 0;
    int c;
    while ((c = getc(f)) != EOF && c != '\n') {
        if (n < line.size() - 1)
            line[n++] = static_cast<char>(c);
    }
    line[n] = '\0';
    return c != EOF || n > 0;
}

// A "MemFree:" or "Cached:" line with its figure: the name, then a decimal
// number as strtoll reads it (a number past its range saturates).
bool counted_record(const char* line, long long& value)
{
    char name[64];
    int name_end = 0;
    if (sscanf(line, " %63s%n", name, &name_end) != 1)
        return false;
    if (strcmp(name, "MemFree:") != 0 && strcmp(name, "Cached:") != 0)
        return false;
    const char* digits = line + name_end;
    char* end = nullptr;
    value = strtoll(digits, &end, 10);
    return end != digits;
}

}  // namespace

int meminfo_mb(FILE* meminfo)
{
    long long sum_kb = 0;
    int matches = 0;
    MeminfoLine line;
    while (matches < 2 && read_line(meminfo, line)) {
        long long value;
        if (!counted_record(line.data(), value))
            continue;
        // The kernel's figures are far from these limits; a file that is
        // not the kernel's must not overflow the sum.
        if (__builtin_add_overflow(sum_kb, value, &sum_kb))
            sum_kb = value > 0 ? LLONG_MAX : LLONG_MIN;
        matches++;
    }
    return static_cast<int>(std::clamp<long long>(sum_kb / 1024, 0, INT_MAX));
}

int available_mem_mb()
{
    DevicePath path = device_path(MEMINFO_PATH);
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        printf("Error opening /proc/meminfo - Cannot autodetect RAM space\n");
        return 0;
    }
    int mb = meminfo_mb(f);
    fclose(f);
    return mb;
}
