/*
 * Checks the status screen at two levels. The first set of tests hands draw_status a plain buffer,
 * a made-up status and fixed readout lines, then compares the text and colours read back from the
 * pixels with the frame's echo on standard output. The second set opens a fake framebuffer over a
 * fixture tree and calls status_redraw, which takes its data from the run state, the clocks and
 * the device files. The text grid, colour rotation, status lines and run state outlive a single
 * call, so each fixture resets the screen before a test and cleans up afterwards.
 */
#include "ramsweep/screen/status_screen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "device_root.h"
#include "fake_display.h"
#include "output_capture.h"
#include "ramsweep/device/power_supply.h"
#include "ramsweep/screen/framebuffer.h"
#include "ramsweep/screen/screen_hooks.h"
#include "ramsweep/shared/log_beginning.h"
#include "ramsweep/shared/run_log.h"
#include "ramsweep/shared/run_state.h"
#include "ramsweep/shared/shared_hooks.h"
#include "ramsweep/shared/wall_clock.h"
#include "screen_reader.h"

namespace {

// Stored 16-bit pixel values, compared directly with what row_colours returns on the fixture's
// 2-byte grid.
constexpr uint16_t WHITE = 0xFFFF;
constexpr uint16_t GREEN = 0x0770;
constexpr uint16_t ORANGE = 0xFD00;
constexpr uint16_t BLUE = 0x001F;

// Parentheses matter here: with braces the string would hold two characters, the one with code 30
// and a dash, instead of 30 dashes.
const std::string SEPARATOR(30, '-');
constexpr const char* POWER_LINE = "CHGR=usb, B=87%,31.5C,4.123v";
constexpr const char* CPU_LINE = "ON:0-3, 1.5Ghz, inter";

// Every zone and temperature differs, so a swapped pair shows up in rows 7 and 8. The cycle, limit
// and error count are left at their defaults, which the tests expect to draw as "cycle: 0
// errors:0".
TestStatus sample_status()
{
    TestStatus s;
    s.memsize_mb = 512;
    s.temp_max_zone = 3;
    s.temp_max = 45;
    s.temp_min_zone = 7;
    s.temp_min = 31;
    s.temp_max_all_zone = 2;
    s.temp_max_all = 52;
    s.temp_min_all_zone = 9;
    s.temp_min_all = 28;
    return s;
}

// A 720 x 960 panel at 16 bits: 45 columns, 40 rows, two pages in memory.
class StatusScreen : public testing::Test {
protected:
    // draw_init must come before the buffer is sized, because page_bytes() follows the grid it
    // sets. Both pages start as zeros, so a cell that is not drawn reads as a blank.
    void SetUp() override
    {
        screen_reset();
        capture_output([&] { draw_init(720, 960, 2); });
        memory.assign(2 * page_bytes(), 0);
    }
    // The log stream is shared by the whole process and a test may leave it open;
    // WritesStatusLinesWhileTheLogIsClosed depends on finding it closed.
    void TearDown() override { log_close(); }

    // One frame; returns its echo on standard output.
    std::string draw(const TestStatus& status, int selected = 0, uint32_t seconds = 0,
                     const MenuEntry* menu = MENU.data())
    {
        // Each call is one redraw and so moves the colour rotation on by one step; tests that
        // compare colours depend on how many frames came before.
        return capture_output([&] { draw_status(page(), status, selected, menu, seconds, POWER_LINE, CPU_LINE); }).out;
    }

    uint8_t* page() { return memory.data(); }
    std::string row(uint32_t r) { return row_text(page(), r); }
    // An undrawn or blank row gives an empty set, which is how tests tell that nothing was drawn
    // there.
    std::set<uint32_t> colours(uint32_t r) { return row_colours(page(), r); }

    std::vector<uint8_t> memory;
};

TEST_F(StatusScreen, DrawsTheWholeBlockAndBlanksTheRestOfTheScreen)
{
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds, shown in row 5.
    std::string echo = draw(sample_status(), 0, 3725);
    // The index is the screen row. Blanks at the end are kept here because the echo contains them,
    // though the text read from pixels does not.
    const std::vector<std::string> expected = {
        " ",
        SEPARATOR,
        "RAMSWEEP Ver 4.1.0 5/20/2015",
        "memsize: 512 MB",
        "cycle: 0  errors:0",
        "duration 001:02:05 ",
        SEPARATOR,
        "tsns_3:45C  tsns_7:31C",
        "MAXtsns_2:52C  MINtsns_9:28C",
        CPU_LINE,
        POWER_LINE,
        SEPARATOR,
        "How to use:",
        "Vol up/down to go thru menu",
        "Power Key to select",
        "(dbg)",
        "(dbg)",
        "(dbg)",
        "(dbg)",
        SEPARATOR,
        "THE MENU:",
        "->1)Run(Auto)/Stop RAM test",
        "  2)Auto-allocate RAM",
        "  3)More memory",
        "  4)Less memory",
        "  5)Quit",
        SEPARATOR,
        "",
        "",
        "",
        "",
        "",
        "",
        "",
        "",  // no status lines yet
        "",
        "",
        "",
        "",
        "",  // blank rows to the bottom
    };
    ASSERT_EQ(expected.size(), 40u);
    std::string expected_echo;
    for (uint32_t r = 0; r < expected.size(); ++r) {
        std::string shown = expected[r];
        // Cuts the blanks at the end as row_text does. For a blank or empty row find_last_not_of
        // gives npos, and npos + 1 wraps to 0, so the whole string is erased. This works on a
        // copy, as the echo needs the uncut text.
        EXPECT_EQ(row(r), shown.erase(shown.find_last_not_of(' ') + 1)) << "row " << r;
        expected_echo += "printing " + expected[r] + "\n";
    }
    EXPECT_EQ(echo, expected_echo);
    EXPECT_EQ(memcmp(page(), page() + page_bytes(), page_bytes()), 0) << "page 1 differs from page 0";
}

TEST_F(StatusScreen, RotatesTheTextAndSelectionColoursAtEveryRedraw)
{
    // The text colour repeats after three frames, and the selection has the colour the text takes
    // in the next frame: orange on green, white on orange, green on white. The fourth frame shows
    // the wrap to the start.
    const uint16_t text[] = {GREEN, ORANGE, WHITE, GREEN};
    const uint16_t selection[] = {ORANGE, WHITE, GREEN, ORANGE};
    for (int frame = 0; frame < 4; ++frame) {
        SCOPED_TRACE(frame);
        draw(sample_status(), 1);
        EXPECT_EQ(colours(2), std::set<uint32_t>{text[frame]});
        EXPECT_EQ(colours(4), std::set<uint32_t>{text[frame]});
        EXPECT_EQ(colours(21), std::set<uint32_t>{text[frame]});
        EXPECT_EQ(colours(22), std::set<uint32_t>{selection[frame]});
        EXPECT_EQ(colours(26), std::set<uint32_t>{text[frame]});
    }
}

TEST_F(StatusScreen, DrawsTheCycleRowInBlueOnceAPassFailed)
{
    TestStatus status = sample_status();
    status.errors = 1;
    // Three frames are one full turn of the text colours, so the cycle row must stay blue
    // whichever colour its neighbours have.
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        draw(status);
        EXPECT_EQ(colours(4), std::set<uint32_t>{BLUE});
        EXPECT_NE(colours(3), std::set<uint32_t>{BLUE});
    }
}

struct CycleRowCase {
    uint32_t cycle, max_cycles;
    int32_t errors;
    const char* echoed;
};

// A max_cycles of 0 means no limit, and the " of N" part is left out. The echo is searched instead
// of a row, because the cycle also moves the block down.
constexpr CycleRowCase CYCLE_ROW_CASES[] = {
    {3, 0, 0, "printing cycle: 3  errors:0\n"},
    {3, 10, 2, "printing cycle: 3 of 10  errors:2\n"},
    {0, 0, 0, "printing cycle: 0  errors:0\n"},
    {19, 100, 0, "printing cycle: 19 of 100  errors:0\n"},
};

TEST_F(StatusScreen, ShowsTheCycleLimitOnlyWhenThereIsOne)
{
    for (const CycleRowCase& c : CYCLE_ROW_CASES) {
        TestStatus status = sample_status();
        status.cycle = c.cycle;
        status.max_cycles = c.max_cycles;
        status.errors = c.errors;
        EXPECT_NE(draw(status).find(c.echoed), std::string::npos) << c.echoed;
    }
}

struct DurationCase {
    uint32_t seconds;
    const char* echoed;
};

// Hours are padded to three digits but not cut to them. The largest value, 4294967295, is 1193046
// hours with 1695 seconds left, which is 28:15.
constexpr DurationCase DURATION_CASES[] = {
    {0, "printing duration 000:00:00 \n"},
    {3725, "printing duration 001:02:05 \n"},
    {59, "printing duration 000:00:59 \n"},
    {360000, "printing duration 100:00:00 \n"},
    {0xFFFFFFFF, "printing duration 1193046:28:15 \n"},
};

TEST_F(StatusScreen, ShowsTheDurationInHoursMinutesAndSeconds)
{
    for (const DurationCase& c : DURATION_CASES)
        EXPECT_NE(draw(sample_status(), 0, c.seconds).find(c.echoed), std::string::npos) << c.echoed;
}

struct OffsetCase {
    uint32_t cycle;
    uint32_t off;
};

// With 40 rows the offset is the cycle modulo 20, so cycle 19 is the lowest position, 20 returns
// to the top and 45 gives 5.
constexpr OffsetCase OFFSET_CASES[] = {{0, 0}, {1, 1}, {19, 19}, {20, 0}, {45, 5}};

TEST_F(StatusScreen, MovesTheBlockDownOneRowPerCycleWithinHalfTheScreen)
{
    for (const OffsetCase& c : OFFSET_CASES) {
        SCOPED_TRACE(c.cycle);
        // Wiping the previous case's frame means that any lit pixel above the block must come from
        // this draw.
        memory.assign(memory.size(), 0);
        TestStatus status = sample_status();
        status.cycle = c.cycle;
        std::string echo = draw(status);
        EXPECT_EQ(row(c.off + 1), SEPARATOR);
        EXPECT_EQ(row(c.off + 2), "RAMSWEEP Ver 4.1.0 5/20/2015");
        // At offset 19 this is row 39, the last on the screen, so the menu entries themselves fall
        // below it.
        EXPECT_EQ(row(c.off + 20), "THE MENU:");
        for (uint32_t r = 0; r < c.off; ++r)
            EXPECT_EQ(colours(r), std::set<uint32_t>{}) << "row " << r << " above the block was drawn";
        // Rows below the screen are not drawn but still echoed.
        EXPECT_NE(echo.find("printing ->1)Run(Auto)/Stop RAM test\n"), std::string::npos);
    }
}

// The buffer is deliberately not wiped between the two draws. At offset 19 row 27 held the MAXtsns
// line (19 + 8); after the return to offset 0 the block ends with the separator in row 26, and
// everything below must have been blanked.
TEST_F(StatusScreen, ClearsBelowTheBlockWhenItReturnsToTheTop)
{
    TestStatus status = sample_status();
    status.cycle = 19;
    draw(status);
    ASSERT_EQ(row(39), "THE MENU:");
    status.cycle = 20;
    draw(status);
    for (uint32_t r = 27; r < 40; ++r)
        EXPECT_EQ(row(r), "") << "row " << r;
    EXPECT_EQ(row(26), SEPARATOR);
}

TEST_F(StatusScreen, UsesTheCycleAsOffsetOnAScreenOfOneRow)
{
    // One row of 24 pixels makes half the screen 0 rows, which cannot serve as a divisor, so the
    // cycle is the offset as it stands. Cycle 5 puts the whole block below the screen; cycle 0
    // puts its blank first line in row 0.
    capture_output([&] { draw_init(720, 24, 2); });
    memory.assign(2 * page_bytes(), 0);
    TestStatus status = sample_status();
    status.cycle = 5;
    std::string echo = draw(status);
    EXPECT_EQ(colours(0), std::set<uint32_t>{});
    EXPECT_NE(echo.find("printing RAMSWEEP Ver 4.1.0 5/20/2015\n"), std::string::npos);
    status.cycle = 0;
    draw(status);
    EXPECT_EQ(row(0), "");
}

TEST_F(StatusScreen, PutsTheSeparatorAndStatusRowsAfterTheLastMenuRow)
{
    // The MENU_END entry ends the list and its text is not drawn. Two entries fill rows 21 and 22,
    // so the separator and status lines move up to rows 23 and 24, from 26 and 27 with the
    // five-entry menu.
    const MenuEntry short_menu[] = {{RUN_STOP, "Go"}, {QUIT, "Leave"}, {MENU_END, "never drawn"}};
    status_printf("only line");
    std::string echo = draw(sample_status(), 1, 0, short_menu);
    EXPECT_EQ(row(21), "  1)Go");
    EXPECT_EQ(row(22), "->2)Leave");
    EXPECT_EQ(row(23), SEPARATOR);
    EXPECT_EQ(row(24), "only line");
    for (uint32_t r = 25; r < 40; ++r)
        EXPECT_EQ(row(r), "") << "row " << r;
    EXPECT_EQ(echo.find("never drawn"), std::string::npos);
}

TEST_F(StatusScreen, MarksNoRowWhenTheSelectionIsOutsideTheMenu)
{
    // Valid selections are 0 to 4, so 5 is the first index past the end.
    for (int selected : {5, -1, 100}) {
        SCOPED_TRACE(selected);
        draw(sample_status(), selected);
        // The expected colour is taken from the title row of the same frame, since it changes at
        // every draw.
        std::set<uint32_t> text = colours(2);
        for (uint32_t r = 21; r < 26; ++r) {
            EXPECT_EQ(row(r).substr(0, 2), "  ") << "row " << r;
            EXPECT_EQ(colours(r), text) << "row " << r;
        }
    }
}

TEST_F(StatusScreen, ShowsTheFirstThreeStatusLinesThenEmptyRows)
{
    for (int i = 1; i <= 3; ++i)
        status_printf("line %d", i);
    draw(sample_status());
    const char* expected[] = {"line 1", "line 2", "line 3", "", "", "", "", ""};
    for (uint32_t j = 0; j < 8; ++j)
        EXPECT_EQ(row(27 + j), expected[j]) << "status row " << j;
}

TEST_F(StatusScreen, ShowsTheLastEightOfTwelveStatusLinesOldestFirst)
{
    for (int i = 1; i <= 12; ++i)
        status_printf("line %d", i);
    draw(sample_status());
    for (uint32_t j = 0; j < 8; ++j)
        EXPECT_EQ(row(27 + j), "line " + std::to_string(5 + j)) << "status row " << j;
}

TEST_F(StatusScreen, KeepsThirtyCharactersOfAStatusLineOnScreenAndInTheLog)
{
    DeviceRoot root;
    make_dirs(root.at("/cache"));
    // The log can be opened once its directory exists in the fixture tree.
    ASSERT_EQ(log_open(), 0);
    const std::string text = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHI";
    ASSERT_EQ(text.size(), 45u);
    status_printf("%s", text.c_str());
    // The file is read while the log is still open, so the line must reach it as soon as
    // status_printf returns.
    EXPECT_EQ(root.read(RUN_LOG_PATH), text.substr(0, 30) + "\n");
    std::string echo = draw(sample_status());
    EXPECT_EQ(row(27), text.substr(0, 30));
    EXPECT_NE(echo.find("printing " + text.substr(0, 30) + "\n"), std::string::npos);
}

// Whichever status line a run begins its log with, as the ring cuts it,
// the next run appends to that log rather than replacing it.
TEST_F(StatusScreen, ALogBegunByAStatusLineIsTheNextRunsLog)
{
    struct Case {
        const char* what;
        void (*first_line)();
    };
    const Case cases[] = {
        {"started at once", [] { status_printf(STATUS_RUNNING); }},
        {"auto-allocated first", [] { status_printf(STATUS_ALLOCATED, 56, 2); }},
        {"auto-allocated first, the line cut", [] { status_printf(STATUS_ALLOCATED, 14336, 255); }},
        {"a slot added first, no RAM information", [] { status_printf(STATUS_ADDED, "", 1); }},
        {"a slot added first, the line cut", [] { status_printf(STATUS_ADDED, "LPDDR3 2048MB vendor=0x01", 3); }},
        {"a slot removed first", [] { status_printf(STATUS_REMOVED, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRoot root;
        make_dirs(root.at("/cache"));
        ASSERT_EQ(log_open(), 0);
        c.first_line();
        log_close();
        // The inode number is noted to tell an appended log from a new file put in its place. It
        // would not reveal a file emptied and written again, so the contents are compared too.
        struct stat begun {};
        ASSERT_EQ(stat(root.at(RUN_LOG_PATH).c_str(), &begun), 0);
        const std::string first = root.read(RUN_LOG_PATH);

        int rc = -1;
        Captured got = capture_output([&] { rc = log_open(); });
        ASSERT_EQ(rc, 0);
        struct stat opened {};
        fstat(fileno(log_stream()), &opened);
        fprintf(log_stream(), "next run\n");
        log_close();

        EXPECT_EQ(got.err, "");
        EXPECT_EQ(opened.st_ino, begun.st_ino);
        EXPECT_EQ(root.read(RUN_LOG_PATH), first + "next run\n");
    }
}

TEST_F(StatusScreen, WritesStatusLinesWhileTheLogIsClosed)
{
    // Confirms the starting condition: with no log open the stream is null, and status_printf must
    // still keep the line for the screen.
    ASSERT_EQ(log_stream(), nullptr);
    status_printf("no log %d", 1);
    draw(sample_status());
    EXPECT_EQ(row(27), "no log 1");
}

TEST_F(StatusScreen, ChangesOnlyTheMessageLinesGiven)
{
    set_msg_lines("one", "two", "three", "four");
    // A null argument leaves that message line as it was.
    set_msg_lines(nullptr, nullptr, nullptr, "fourth");
    draw(sample_status());
    EXPECT_EQ(row(15), "(dbg)one");
    EXPECT_EQ(row(16), "(dbg)two");
    EXPECT_EQ(row(17), "(dbg)three");
    EXPECT_EQ(row(18), "(dbg)fourth");

    // A message keeps its first 127 characters. The row has just 45 columns, so the cut is checked
    // in the echo, and the second line must be unharmed by the long one before it.
    const std::string long_line(200, 'm');
    set_msg_lines(long_line.c_str(), nullptr, nullptr, nullptr);
    std::string echo = draw(sample_status());
    EXPECT_NE(echo.find("printing (dbg)" + std::string(127, 'm') + "\n"), std::string::npos);
    EXPECT_EQ(row(16), "(dbg)two");
}

timeval fake_now{};  // the monotonic clock
timeval fake_clock() { return fake_now; }
timeval fake_date{};  // the wall clock
timeval fake_wall_clock() { return fake_date; }

// The redraw on an opened (fake) framebuffer with the device readouts behind
// a fixture tree.
class StatusRedraw : public testing::Test {
protected:
    // The fixture tree supplies the online CPUs that the CPU line starts with, and both clocks
    // return values set by the test, so elapsed times are exact.
    void SetUp() override
    {
        screen_reset();
        root.write("/sys/devices/system/cpu/online", "0-3\n");
        set_shared_hooks({.wall_clock = fake_wall_clock, .monotonic_clock = fake_clock});
        fake_date = {1700000000, 0};
    }
    // The run state is shared by the whole process, so a running flag or start time left set would
    // carry over into the next test.
    void TearDown() override
    {
        screen_close();
        shared_reset();
        run_state().running = 0;
        run_state().start_time = {};
    }

    // The unused parameter makes the caller build a FakeDisplay first; screen_init needs its
    // device files and request answers in place.
    void open_screen(const FakeDisplay&)
    {
        int result = 0;
        capture_output([&] { result = screen_init(); });
        ASSERT_EQ(result, 0);
    }

    std::string redraw()
    {
        return capture_output([&] { status_redraw(0, MENU.data()); }).out;
    }

    std::string row(uint32_t r) { return row_text(screen_base(), r); }

    DeviceRoot root;
};

TEST_F(StatusRedraw, ShowsWholeSecondsSinceTheStartWhileRunning)
{
    FakeDisplay display(root.path(), FakePanel{});
    open_screen(display);
    // Only the whole seconds are subtracted: 4725 - 1000 = 3725, or 001:02:05, although just over
    // 3724 seconds have really passed.
    run_state().start_time = {1000, 999999};
    fake_now = {4725, 1};
    run_state().running = 1;
    EXPECT_NE(redraw().find("printing duration 001:02:05 \n"), std::string::npos);
    // Each redraw shows the other of the two pages: the first moves from offset 0 to 1280, the
    // second back to 0.
    EXPECT_EQ(display.requests().back(), "fb0 FBIOPUT_VSCREENINFO yres_virtual=2560 yoffset=1280");

    std::string memory = read_file(display.framebuffer_path());
    size_t half = memory.size() / 2;
    EXPECT_EQ(memory.compare(0, half, memory, half, half), 0) << "the shown page differs from the drawn one";
    EXPECT_EQ(row(5), "duration 001:02:05");

    // The start time is still set, but a stopped run shows zero.
    run_state().running = 0;
    EXPECT_NE(redraw().find("printing duration 000:00:00 \n"), std::string::npos);
    EXPECT_EQ(display.requests().back(), "fb0 FBIOPUT_VSCREENINFO yres_virtual=2560 yoffset=0");
}

TEST_F(StatusRedraw, ElapsedTimeIgnoresTheDateBeingSet)
{
    FakeDisplay display(root.path(), FakePanel{});
    open_screen(display);
    run_state().start_time = {1000, 0};
    run_state().running = 1;
    // The date jumps back a minute, back ten years and forward an hour, while the monotonic clock
    // stays 65 seconds after the start.
    const long steps[] = {-60, -10L * 365 * 24 * 3600, 3600};
    for (long step : steps) {
        SCOPED_TRACE(step);
        fake_date = {1700000000 + step, 0};
        fake_now = {1065, 0};
        redraw();
        EXPECT_EQ(row(5), "duration 000:01:05");
    }
}

TEST_F(StatusRedraw, RebuildsTheCpuLineOnlyWhileNotRunning)
{
    FakeDisplay display(root.path(), FakePanel{});
    open_screen(display);
    // This redraw, made while stopped, builds and stores the CPU line that the run then keeps
    // showing.
    redraw();
    // The comparison stops after the comma because just the list of online CPUs is set by this
    // test.
    EXPECT_EQ(row(9).substr(0, 7), "ON:0-3,");

    root.write("/sys/devices/system/cpu/online", "0-1\n");
    run_state().running = 1;
    redraw();
    EXPECT_EQ(row(9).substr(0, 7), "ON:0-3,") << "the stored line is shown during a run";

    run_state().running = 0;
    redraw();
    EXPECT_EQ(row(9).substr(0, 7), "ON:0-1,");
}

TEST_F(StatusRedraw, ShowsThePowerSupplyLine)
{
    FakeDisplay display(root.path(), FakePanel{});
    open_screen(display);
    std::string echo = redraw();
    // Asked for again after the redraw; the fixture tree has not changed in between, so both
    // readings must agree.
    std::string power = pwr_status();
    EXPECT_NE(echo.find("printing " + power + "\n"), std::string::npos) << echo;
    EXPECT_EQ(row(10), power);
}

TEST_F(StatusRedraw, DrawsIntoTheOnlyPageOfAShortFramebuffer)
{
    FakePanel panel;
    // Room for one and a half pages, 5529600 bytes, where a page takes 3686400. A second page does
    // not fit, so the offset stays 0.
    panel.smem_len = 720 * 4 * 1280 * 3 / 2;
    FakeDisplay display(root.path(), panel);
    open_screen(display);
    redraw();
    EXPECT_EQ(row(2), "RAMSWEEP Ver 4.1.0 5/20/2015");
    std::string memory = read_file(display.framebuffer_path());
    // FakeDisplay fills the file with 0xA5, so zeros in the last half page show that the memory
    // was cleared to its end and that no text was drawn there.
    EXPECT_EQ(memory.substr(page_bytes()), std::string(panel.smem_len - page_bytes(), '\0'));
    EXPECT_EQ(display.requests().back(), "fb0 FBIOPUT_VSCREENINFO yres_virtual=1280 yoffset=0");
}

}  // namespace
