#include "ramsweep/shared/log_beginning.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A line as the status ring keeps it.
std::string cut(const std::string& line) { return line.substr(0, STATUS_LINE_CHARS) + "\n"; }

TEST(LogBeginning, TakesTheLinesARunBeginsItsLogWith)
{
    struct Case {
        const char* what;
        std::string head;
        bool log;
    };
    const Case cases[] = {
        {"a run started at once", "Running...\n28 MB allocated in 1 slots\nRAMSWEEP Ver", true},
        {"a run whose first key allocated", "28 MB allocated in 1 slots\n", true},
        {"a slot added first, no RAM information", ": 1 slots\nRunning...\n", true},
        {"a slot added first, the line cut after the slot count", cut("LPDDR3 2048MB vendor=0x01: 3 slots"), true},
        {"a slot added first, the line cut after the colon", cut("LPDDR3 2048MB vendor=0x01 LPD: 3 slots"), true},
        {"an allocation cut by the status ring", cut("14336 MB allocated in 255 slots"), true},
        {"a slot removed", "Removed: 0 slots\n", true},
        {"interrupted before any status line", "Ramsweep Interrupted - SIG=0xf\n\n", true},
        {"begun by a slot pass", "RAMSWEEP Ver 4.1.0 5/20/2015\nPhone Settings\n", true},

        {"nothing", "", false},
        {"an empty first line", "\nRunning...\n", false},
        {"a first line without its end", "Running...", false},
        {"a status line that runs on", "Running... and then some\n", false},
        {"a status line in other letters", "running...\n", false},
        {"a recovery command", "--wipe_data\n--locale=en_US\n", false},
        // Which no check can tell from any line of 30 characters.
        {"a slot added first, the line cut in the RAM information", cut("LPDDR3 2048MB vendor=0x01 LPDDR3: 3 slots"),
         false},
        {"a status line cut short of 30 characters", "28 MB allocated in 1 slo\n", false},
        {"a status line longer than the ring keeps", "14336 MB allocated in 255 slots\n", false},
        {"a negative count", "Removed: -1 slots\n", false},
        {"a slot count that is no number", "LPDDR3: many slots\n", false},
        {"a control character in the RAM information", "LPDDR3\t2048MB: 3 slots\n", false},
        {"a signal without its number", "Ramsweep Interrupted - SIG=0x\n", false},
        {"a signal number in capitals", "Ramsweep Interrupted - SIG=0xF\n", false},
        {"a banner with more after it", "RAMSWEEP Ver 4.1.0 5/20/2015 beta\n", false},
        {"a first line longer than the head", std::string(LOG_HEAD_BYTES, 'R'), false},
        {"a program", std::string("\177ELF\1\1\1\0\n", 9), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(begins_as_a_log(c.head), c.log) << c.what;
}

}  // namespace
