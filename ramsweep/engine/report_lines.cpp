#include "ramsweep/engine/report_lines.h"

#include <array>
#include <cstddef>
#include <cstdio>

#include "ramsweep/engine/pagemap.h"
#include "ramsweep/shared/run_log.h"

namespace {

struct ReportFormat {
    Report kind;
    LineOrder order;
    const char* format;
};

// The word reports give the test, the physical and virtual address, the
// value found and the value intended; the table's also the table and the
// byte offset in it, the checksum report the CRCs alone. The physical
// address is phys_text's, the virtual one the C library's %p. The pattern
// tests' fill line pads its values with blanks, the others with zeros.
constexpr std::array<ReportFormat, 7> REPORT_FORMATS = {{
    {Report::STUCK_HIGH, LineOrder::LOG_FIRST,
     "-%s-\taddr bit stuck high failure at addr 0x%s (virt 0x%p) is 0x%08x (intended 0x%08x)\n"},
    {Report::STUCK_LOW, LineOrder::LOG_FIRST,
     "-%s-\taddr bit stuck low failure at addr 0x%s (virt 0x%p) is 0x%08x (intended 0x%08x)\n"},
    {Report::STUCK_SHORT, LineOrder::LOG_FIRST,
     "-%s-\taddr bit stuck short failure at addr 0x%s (virt 0x%p) is 0x%08x (intended 0x%08x)\n"},
    {Report::FILL, LineOrder::LOG_FIRST, "-%s-\tfill failure at addr 0x%s (virt 0x%p) is 0x%8x (intended 0x%8x)\n"},
    {Report::INVERT_FILL, LineOrder::LOG_FIRST,
     "-%s-\tinvert fill failure at addr 0x%s (virt 0x%p) is 0x%08x (intended 0x%08x)\n"},
    {Report::TABLE_FILL, LineOrder::STDOUT_FIRST,
     "-%s-\tfill failure at addr 0x%s (virt 0x%p, tbl 0x%08x byte offset 0x%08x) is 0x%08x (intended 0x%08x)\n"},
    {Report::TABLE_CHECKSUM, LineOrder::STDOUT_FIRST,
     "-ddrTableTest-%s-\tchecksum fails.  newCRC is 0x%08x (intended 0x%08x)\n"},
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

// The one way out for a report: under print_lock, where the page map is
// read, both copies of the line in the kind's order. `print(out, format,
// phys)` writes one copy; `word` is the reported word (null: none), `phys`
// its physical address.
template <typename Print>
void report(Report kind, const uint8_t* word, Print print)
{
    const ReportFormat& row = REPORT_FORMATS[static_cast<size_t>(kind)];
    pthread_mutex_lock(&print_lock);
    const PhysText phys = word != nullptr ? phys_text(virt_to_phys(word)) : PhysText{};
    print_stdout_and_log(row.order, [&](FILE* out) { print(out, row.format, phys.c_str()); });
    pthread_mutex_unlock(&print_lock);
}

}  // namespace

void report_word(Report kind, const char* test, const uint8_t* word, uint32_t expected, WordLoad load)
{
    report(kind, word, [&](FILE* out, const char* format, const char* phys) {
        fprintf(out, format, test, phys, static_cast<const void*>(word), load(word), expected);
    });
}

void report_table_word(const char* test, const uint8_t* word, const uint8_t* placed, unsigned table,
                       uint32_t byte_offset)
{
    report(Report::TABLE_FILL, word, [&](FILE* out, const char* format, const char* phys) {
        fprintf(out, format, test, phys, static_cast<const void*>(word), table, byte_offset, DramWords::load(word),
                DramWords::load(placed));
    });
}

void report_table_checksum(uint32_t crc, uint32_t expected)
{
    report(Report::TABLE_CHECKSUM, nullptr,
           [&](FILE* out, const char* format, const char*) { fprintf(out, format, "initCRC", crc, expected); });
}
