// Failure report lines of the pattern tests.
#pragma once

#include <cstdint>

#include "ramsweep/engine/print_lock.h"
#include "ramsweep/engine/word_access.h"

enum class Report { STUCK_HIGH, STUCK_LOW, STUCK_SHORT, FILL, INVERT_FILL };

// Writes one report for the word at `word` of test `test`: under print_lock,
// with the word's physical address, to the test log (when open) and then to
// standard output, each line reading the word again through `load`.
// Test seam: `load` is the fault model's own load when the tests run the
// pattern walks over one (pattern_walks.h).
[[gnu::cold]] void report_word(Report kind, const char* test, const uint8_t* word, uint32_t expected,
                               WordLoad load = DramWords::load);
