#include "ramsweep/engine/report_lines.h"

#include <array>
#include <cstddef>
#include <cstdio>

#include "ramsweep/engine/pagemap.h"
#include "ramsweep/shared/run_log.h"

namespace {

struct ReportFormat {
    Report kind;
    const char* format;  // the test, physical and virtual address, value found, value intended
};

// The physical address is phys_text's, the virtual one the C library's %p.
// The fill line pads its values with blanks, the others with zeros.
constexpr std::array<ReportFormat, 5> REPORT_FORMATS = {{
    {Report::STUCK_HIGH, "-%s-\taddr bit stuck high failure at addr 0x%s (virt 0x%p) is 0x%08x (intended 0x%08x)\n"},
    {Report::STUCK_LOW, "-%s-\taddr bit stuck low failure at addr 0x%s (virt 0x%p) is 0x%08x (intended 0x%08x)\n"},
    {Report::STUCK_SHORT, "-%s-\taddr bit stuck short failure at addr 0x%s (virt 0x%p) is 0x%08x (intended 0x%08x)\n"},
    {Report::FILL, "-%s-\tfill failure at addr 0x%s (virt 0x%p) is 0x%8x (intended 0x%8x)\n"},
    {Report::INVERT_FILL, "-%s-\tinvert fill failure at addr 0x%s (virt 0x%p) is 0x%08x (intended 0x%08x)\n"},
}};

// A kind's format is the row at its own index.
constexpr bool formats_in_kind_order()
{
    for (size_t i = 0; i < REPORT_FORMATS.size(); ++i) {
        if (static_cast<size_t>(REPORT_FORMATS[i].kind) != i)
            return false;
    }
    return true;
}
static_assert(formats_in_kind_order());

}  // namespace

void report_word(Report kind, const char* test, const uint8_t* word, uint32_t expected, WordLoad load)
{
    const char* const format = REPORT_FORMATS[static_cast<size_t>(kind)].format;
    pthread_mutex_lock(&print_lock);
    const PhysText phys = phys_text(virt_to_phys(word));
    print_stdout_and_log(LineOrder::LOG_FIRST, [&](FILE* out) {
        fprintf(out, format, test, phys.c_str(), static_cast<const void*>(word), load(word), expected);
    });
    pthread_mutex_unlock(&print_lock);
}
