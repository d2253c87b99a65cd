// Arbitrary bytes as the first bytes of the file at the log's path, which
// anyone who may write /cache can plant. Properties: a file is taken for a
// log by its first line alone, a whole line of at most 37 characters (the
// interruption line with an 8-digit signal) without control characters;
// and the first lines that the writers make of the input's numbers and text
// (the status lines as the ring cuts them, with RAM information of up to
// 29 characters, and the interruption line) are taken.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "ramsweep/shared/log_beginning.h"

namespace {

constexpr size_t LONGEST_FIRST_LINE = 37;
constexpr size_t RAM_INFO_TAKEN = STATUS_LINE_CHARS - 1;  // a cut line keeps the colon after it

void expect_taken(const char* line)
{
    if (!begins_as_a_log(std::string(line) + "\n"))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view head(reinterpret_cast<const char*>(data), size < LOG_HEAD_BYTES ? size : LOG_HEAD_BYTES);
    if (begins_as_a_log(head)) {
        const size_t end = head.find('\n');
        if (end == std::string_view::npos || end > LONGEST_FIRST_LINE)
            __builtin_trap();
        for (size_t i = 0; i < end; i++) {
            if (static_cast<unsigned char>(head[i]) < ' ')
                __builtin_trap();
        }
        if (!begins_as_a_log(head.substr(0, end + 1)))
            __builtin_trap();
    }

    uint32_t first = 0;
    uint32_t second = 0;
    memcpy(&first, data, size < 4 ? size : 4);
    if (size > 4)
        memcpy(&second, data + 4, size < 8 ? size - 4 : 4);
    const int megabytes = static_cast<int>(first & INT_MAX);
    const int slots = static_cast<int>(second % 256);
    // The RAM information as strip_ctrl leaves it: cut at a control character.
    std::string info(reinterpret_cast<const char*>(data) + (size < 8 ? size : 8), size < 8 ? 0 : size - 8);
    info = info.substr(0, RAM_INFO_TAKEN);
    for (size_t i = 0; i < info.size(); i++) {
        if (static_cast<unsigned char>(info[i]) < ' ') {
            info.resize(i);
            break;
        }
    }

    char status[STATUS_LINE_CHARS + 1];
    snprintf(status, sizeof status, STATUS_ALLOCATED, megabytes, slots);
    expect_taken(status);
    snprintf(status, sizeof status, STATUS_ADDED, info.c_str(), slots);
    expect_taken(status);
    snprintf(status, sizeof status, STATUS_REMOVED, slots);
    expect_taken(status);
    char interrupted[LONGEST_FIRST_LINE + 1];
    snprintf(interrupted, sizeof interrupted, INTERRUPTED_LINE, first);
    expect_taken(interrupted);
    return 0;
}
