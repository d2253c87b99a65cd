// The banner and settings dump go to the log once per process, at the first
// pass that has memory, before its slot message. Its own program, so that
// this is the process's first pass whatever order the cases run in.
#include <gtest/gtest.h>

#include <string>

#include "engine_support.h"
#include "ramsweep/engine/memmain.h"
#include "ramsweep/shared/run_state.h"

namespace {

int reports = 0;
void settings_report(FILE* log)
{
    ++reports;
    fputs("BANNER\nSETTINGS\n", log);
}

TEST(FirstPass, WritesTheSettingsDumpOnceBeforeItsSlotMessage)
{
    EngineEnv env;
    AliasedArea memory(17);
    set_engine_hooks({.settings_report = settings_report});
    run_state().num_cores = 1;
    run_state().cycle_slots = 2;

    capture_output([&] { EXPECT_EQ(memmain(memory.bytes(), nullptr, 1, TEST_ARITHMETIC), -2); });
    EXPECT_EQ(reports, 0) << "a pass without memory dumps nothing";

    capture_output([&] { EXPECT_EQ(memmain(memory.bytes() - 16, memory.base() + 16, 1, TEST_ARITHMETIC), 0); });
    EXPECT_EQ(reports, 1);
    const std::string log = env.log();
    EXPECT_EQ(log.rfind("BANNER\nSETTINGS\nSlot 0x00 Allocated=0x", 0), 0u) << log;

    capture_output([&] { EXPECT_EQ(memmain(memory.bytes() - 16, memory.base() + 16, 1, TEST_ARITHMETIC), 0); });
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(count_of(env.log(), "BANNER\n"), 1u);
    EXPECT_EQ(count_of(env.log(), "Slot 0x01 Allocated=0x"), 1u);
    set_engine_hooks({});
}

}  // namespace
