#include "ramsweep/engine/report_lines.h"

#include <cstdio>

#include "ramsweep/engine/pagemap.h"
#include "ramsweep/shared/test_log.h"

pthread_mutex_t print_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

void print_report(FILE* out, Report kind, const char* test, uintptr_t phys, const uint8_t* word,
                  uint32_t found, uint32_t expected)
{
    void* const p = reinterpret_cast<void*>(phys);
    const void* const v = word;
    switch (kind) {
    case Report::STUCK_HIGH:
        fprintf(out, "-%s-\taddr bit stuck high failure at addr 0x%p (virt 0x%p) is 0x%08x (intended 0x%08x)\n",
                test, p, v, found, expected);
        break;
    case Report::STUCK_LOW:
        fprintf(out, "-%s-\taddr bit stuck low failure at addr 0x%p (virt 0x%p) is 0x%08x (intended 0x%08x)\n",
                test, p, v, found, expected);
        break;
    case Report::STUCK_SHORT:
        fprintf(out, "-%s-\taddr bit stuck short failure at addr 0x%p (virt 0x%p) is 0x%08x (intended 0x%08x)\n",
                test, p, v, found, expected);
        break;
    case Report::FILL:
        fprintf(out, "-%s-\tfill failure at addr 0x%p (virt 0x%p) is 0x%8x (intended 0x%8x)\n", test, p, v, found,
                expected);
        break;
    case Report::INVERT_FILL:
        fprintf(out, "-%s-\tinvert fill failure at addr 0x%p (virt 0x%p) is 0x%08x (intended 0x%08x)\n", test, p,
                v, found, expected);
        break;
    }
}

}  // namespace

void report_word(Report kind, const char* test, const uint8_t* word, uint32_t expected, WordLoad load)
{
    pthread_mutex_lock(&print_lock);
    const uintptr_t phys = virt_to_phys(word);
    if (FILE* log = log_stream())
        print_report(log, kind, test, phys, word, load(word), expected);
    print_report(stdout, kind, test, phys, word, load(word), expected);
    pthread_mutex_unlock(&print_lock);
}
