#include "ramsweep/shared/log_beginning.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "ramsweep/shared/banner.h"

namespace {

struct FirstLine {
    const char* format;
    bool status;  // cut to STATUS_LINE_CHARS
};

constexpr std::array<FirstLine, 6> FIRST_LINES = {{
    {STATUS_RUNNING, true},
    {STATUS_ALLOCATED, true},
    {STATUS_ADDED, true},
    {STATUS_REMOVED, true},
    {INTERRUPTED_LINE, false},
    {RAMSWEEP_BANNER, false},
}};

// The longest line of a kind, or SIZE_MAX when its format has a conversion
// that matches() does not read (%s: text without bound, but on a status
// line). A 32-bit number is at most 10 digits, 8 in hexadecimal.
constexpr size_t longest_line(const FirstLine& kind)
{
    size_t length = 0;
    for (const char* at = kind.format; *at != '\0'; at++) {
        if (*at != '%') {
            length++;
            continue;
        }
        switch (*++at) {
        case 'd':
            length += 10;
            break;
        case 'x':
            length += 8;
            break;
        case 's':
            if (!kind.status)
                return SIZE_MAX;
            break;
        default:
            return SIZE_MAX;
        }
    }
    return kind.status ? STATUS_LINE_CHARS : length;
}
static_assert(std::ranges::all_of(FIRST_LINES,
                                  [](const FirstLine& kind) { return longest_line(kind) < LOG_HEAD_BYTES; }),
              "the head holds every first line and its line end");

bool is_digit(char c, bool hex) { return (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f'); }

// Whether `line` is what `format` prints: %d and %x as one or more digits,
// %s as any text without control characters (the RAM information, as
// strip_ctrl leaves it). With `cut`, the line may end anywhere in the
// format but inside a %s, where a cut line would match any text at all.
bool matches(std::string_view line, const char* format, bool cut)
{
    for (;;) {
        if (*format == '\0')
            return line.empty();
        if (line.empty())
            return cut;
        if (*format != '%') {
            if (line.front() != *format)
                return false;
            line.remove_prefix(1);
            format++;
            continue;
        }
        const char conversion = format[1];
        format += 2;
        if (conversion == 's') {
            for (size_t taken = 0; taken < line.size(); taken++) {
                if (matches(line.substr(taken), format, cut))
                    return true;
                if (static_cast<unsigned char>(line[taken]) < ' ')
                    return false;
            }
            return *format == '\0';
        }
        size_t digits = 0;
        while (digits < line.size() && is_digit(line[digits], conversion == 'x'))
            digits++;
        if (digits == 0)
            return false;
        line.remove_prefix(digits);
    }
}

}  // namespace

bool begins_as_a_log(std::string_view head)
{
    const size_t end = head.find('\n');
    if (end == std::string_view::npos)
        return false;
    const std::string_view line = head.substr(0, end);
    for (const FirstLine& kind : FIRST_LINES) {
        if (kind.status && line.size() > STATUS_LINE_CHARS)
            continue;
        if (matches(line, kind.format, kind.status && line.size() == STATUS_LINE_CHARS))
            return true;
    }
    return false;
}
