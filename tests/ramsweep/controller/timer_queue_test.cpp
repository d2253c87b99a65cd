/*
 * Drives the timer queue by hand: both clocks are replaced with functions that return variables,
 * so a timer becomes due only when a test moves fake_now. The usual path is timer_add, a clock
 * move, then timer_run_due, with the effect read back from ran or rearm_runs and from
 * timer_ms_to_next. The fixture resets the queue, the hooks and these variables around its tests.
 * The last test stands outside the fixture and runs on the real monotonic clock.
 */
#include "ramsweep/controller/timer_queue.h"

#include <gtest/gtest.h>

#include <string>

#include "ramsweep/controller/controller_hooks.h"
#include "ramsweep/shared/shared_hooks.h"
#include "ramsweep/shared/wall_clock.h"

namespace {

timeval fake_now{};  // the monotonic clock that the timers run on
timeval fake_clock() { return fake_now; }
void set_now(long sec, long usec) { fake_now = timeval{sec, usec}; }
timeval fake_date{};  // the wall clock
timeval fake_wall_clock() { return fake_date; }

std::string ran;  // names of the callbacks run, in order
void record(void* name) { ran += static_cast<const char*>(name); }

int rearm_runs = 0;
// Adds a timer while timer_run_due is still running, so the queue has to stay usable when a
// callback changes it.
void rearming(void*)
{
    rearm_runs++;
    timer_add(rearming, nullptr, 500);
}

class TimerQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        controller_reset();
        set_shared_hooks({.wall_clock = fake_wall_clock, .monotonic_clock = fake_clock});
        set_now(1000, 0);
        fake_date = {1700000000, 0};
        ran.clear();
        rearm_runs = 0;
    }
    void TearDown() override
    {
        controller_reset();
        shared_reset();
    }
};

// With nothing armed the wait is the largest int, which cannot be mistaken for the zero or
// negative result of a timer that is due or late.
TEST_F(TimerQueue, EmptyQueueWaitsForeverAndRunsNothing)
{
    EXPECT_EQ(timer_ms_to_next(), 2147483647);
    timer_run_due();
    EXPECT_EQ(timer_ms_to_next(), 2147483647);
}

TEST_F(TimerQueue, RunsDueTimersEarliestFirstAndEqualTimesInOrderOfAdding)
{
    timer_add(record, const_cast<char*>("a"), 300);
    timer_add(record, const_cast<char*>("b"), 100);
    timer_add(record, const_cast<char*>("c"), 300);
    timer_add(record, const_cast<char*>("d"), 200);
    timer_add(record, const_cast<char*>("e"), 400);
    EXPECT_EQ(timer_ms_to_next(), 100);

    // At 300 ms b (100), d (200), a and c (both 300) are due, and a was added before c, which
    // gives "bdac". A timer due exactly now counts as due.
    set_now(1000, 300000);
    timer_run_due();
    EXPECT_EQ(ran, "bdac");
    EXPECT_EQ(timer_ms_to_next(), 100);  // e stays armed
}

TEST_F(TimerQueue, TimeToNextTruncatesTowardZero)
{
    struct Case {
        long now_sec, now_usec;  // the timer is due at 1000 s + 500000 us
        int expected_ms;
    };
    const Case cases[] = {
        {1000, 499750, 0},                          // due in 250 us: the loop runs it without waiting
        {1000, 498001, 1},                          // 1.999 ms
        {1000, 500250, 0},                          // 0.25 ms late
        {1000, 501700, -1},                         // 1.7 ms late
        {999, 900000, 600},                         // across a second
        {1000, 0, 500},     {1003, 200000, -2700},  // a long cycle later
    };
    // One timer serves all the cases: asking for the time left does not remove it, even when the
    // clock has gone past it.
    set_now(1000, 0);
    timer_add(record, const_cast<char*>("x"), 500);
    for (const Case& c : cases) {
        set_now(c.now_sec, c.now_usec);
        EXPECT_EQ(timer_ms_to_next(), c.expected_ms) << c.now_sec << "." << c.now_usec;
    }
}

TEST_F(TimerQueue, MicrosecondsCarryIntoSeconds)
{
    struct Case {
        long add_usec;
        int ms;
        long due_sec, due_usec;
    };
    // 700000 us + 500 ms is 1200000 us, so one second carries and 200000 us stay; with 2500 ms
    // three seconds carry. 700000 us + 300 ms lands on a whole second, so the microseconds must be
    // 0 and not 1000000.
    const Case cases[] = {
        {700000, 500, 1001, 200000},  {700000, 300, 1001, 0}, {999999, 0, 1000, 999999},
        {700000, 2500, 1003, 200000}, {0, 999, 1000, 999000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.add_usec + c.ms * 1000);
        ran.clear();
        set_now(1000, c.add_usec);
        timer_add(record, const_cast<char*>("x"), c.ms);
        // Stepping back a microsecond from a whole second borrows from the seconds: 1001 s + 0 us
        // becomes 1000 s + 999999 us.
        if (c.due_usec > 0) {
            set_now(c.due_sec, c.due_usec - 1);
        } else {
            set_now(c.due_sec - 1, 999999);
        }
        timer_run_due();
        EXPECT_EQ(ran, "");  // a microsecond early
        set_now(c.due_sec, c.due_usec);
        timer_run_due();
        EXPECT_EQ(ran, "x");
    }
}

TEST_F(TimerQueue, CallbackThatRearmsItselfRunsOnceAndIsDueAgainFromThen)
{
    timer_add(rearming, nullptr, 500);
    set_now(1000, 500000);
    // The new timer is due at 1001 s, counted from the moment of the run. If it were taken as due
    // in the same pass, rearm_runs would go past 1.
    timer_run_due();
    EXPECT_EQ(rearm_runs, 1);
    EXPECT_EQ(timer_ms_to_next(), 500);
}

TEST_F(TimerQueue, TickAfterALongCycleRunsOnceNotOncePerMissedPeriod)
{
    timer_add(tick_timer, nullptr, TICK_MS);
    set_now(1003, 200000);  // a cycle of 3.2 s
    EXPECT_LT(timer_ms_to_next(), 0);
    timer_run_due();
    EXPECT_EQ(timer_ms_to_next(), 500);
    // A millisecond before the next tick the run must leave the timer alone, so 1 ms remains.
    set_now(1003, 699000);
    timer_run_due();
    EXPECT_EQ(timer_ms_to_next(), 1);
    set_now(1003, 700000);
    timer_run_due();
    EXPECT_EQ(timer_ms_to_next(), 500);
}

TEST_F(TimerQueue, SettingTheDateMovesNoTimer)
{
    // A minute back, ten years back and an hour ahead. Timers on the wall clock would wait too
    // long after the first two and fire at once after the third.
    const long steps[] = {-60, -10L * 365 * 24 * 3600, 3600};
    for (long step : steps) {
        SCOPED_TRACE(step);
        controller_reset();
        ran.clear();
        set_now(1000, 0);
        fake_date = {1700000000, 0};
        timer_add(record, const_cast<char*>("x"), 500);
        fake_date.tv_sec += step;
        EXPECT_EQ(timer_ms_to_next(), 500);
        timer_run_due();
        EXPECT_EQ(ran, "") << "not due early";
        set_now(1000, 500000);
        EXPECT_EQ(timer_ms_to_next(), 0);
        timer_run_due();
        EXPECT_EQ(ran, "x") << "due 500 ms after it was armed";
    }
}

TEST(TimerQueueClock, RunsOnTheSystemsMonotonicClock)
{
    // The real clocks, with the date a minute behind what the timer was
    // armed at: a timer armed on the wall clock would wait a minute more.
    controller_reset();
    timeval date{};
    gettimeofday(&date, nullptr);
    // Static, so that the lambda below can use it without a capture.
    static timeval behind;
    behind = timeval{date.tv_sec - 60, date.tv_usec};
    timer_add(record, const_cast<char*>("x"), 500);
    set_shared_hooks({.wall_clock = [] { return behind; }});
    // Read while the false date is still in force. Only an upper limit is checked, because real
    // time passes between arming and reading.
    const int ms = timer_ms_to_next();
    shared_reset();
    EXPECT_LE(ms, 500);
    controller_reset();
}

}  // namespace
