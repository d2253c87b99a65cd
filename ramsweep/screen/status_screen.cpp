#include "ramsweep/screen/status_screen.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "ramsweep/device/cpu_status.h"
#include "ramsweep/device/power_supply.h"
#include "ramsweep/screen/framebuffer.h"
#include "ramsweep/shared/banner.h"
#include "ramsweep/shared/log_beginning.h"
#include "ramsweep/shared/run_log.h"
#include "ramsweep/shared/run_state.h"
#include "ramsweep/shared/wall_clock.h"

namespace {

constexpr const char* SEPARATOR = "------------------------------";
static_assert(std::string_view(SEPARATOR).size() == 30);
// A status line keeps one character less than its entry could hold.
static_assert(STATUS_LINE_CHARS == STATUS_LINE_BYTES - 2);

std::array<std::array<char, MSG_LINE_BYTES>, MSG_LINES> msg_lines{};
std::array<std::array<char, STATUS_LINE_BYTES>, STATUS_LINES> status_ring{};
// Counts the lines added since the last reset, not those held; its remainder by STATUS_LINES picks
// the next slot.
uint32_t status_count = 0;
uint16_t colour_phase = 0;

// The text goes through "%s", so a percent sign in it is kept as it stands. `index` must be below
// MSG_LINES.
void set_msg_line(unsigned index, const char* text)
{
    if (text != nullptr)
        snprintf(msg_lines[index].data(), msg_lines[index].size(), "%s", text);
}

}  // namespace

void set_msg_lines(const char* line1, const char* line2, const char* line3, const char* line4)
{
    set_msg_line(0, line1);
    set_msg_line(1, line2);
    set_msg_line(2, line3);
    set_msg_line(3, line4);
}

void status_printf(const char* format, ...)
{
    char* entry = status_ring[status_count % STATUS_LINES].data();
    va_list args;
    va_start(args, format);
    vsnprintf(entry, STATUS_LINE_CHARS + 1, format, args);
    va_end(args);

    if (FILE* log = log_stream(); log != nullptr) {
        fprintf(log, "%s\n", entry);
        log_flush();
        sync();
    }
    ++status_count;
}

void status_redraw(int selected, const MenuEntry* menu)
{
    const RunState& run = run_state();
    uint32_t seconds = 0;
    // Only whole seconds are subtracted: a start at 10.9 s read at 11.1 s already shows 1.
    // start_time is on the monotonic clock, so the current time must be too.
    if (run.running)
        seconds = static_cast<uint32_t>(monotonic_now().tv_sec - run.start_time.tv_sec);
    const char* cpu_line = cpu_status_line(run.running ? 0 : 1);
    const char* power_line = pwr_status();
    draw_status(screen_base(), test_status(), selected, menu, seconds, power_line, cpu_line);
    screen_flip();
}

void draw_status(uint8_t* page, const TestStatus& status, int selected, const MenuEntry* menu, uint32_t seconds,
                 const char* power_line, const char* cpu_line)
{
    colour_phase = static_cast<uint16_t>((colour_phase + 1) % 3);
    const uint16_t text = TEXT_PALETTE[colour_phase];
    // The next palette entry, so the marked menu row differs from the other text in every phase,
    // including the wrap from entry 2 to 0.
    const uint16_t highlight = TEXT_PALETTE[(colour_phase + 1) % 3];

    const uint32_t rows = text_grid().rows;
    // Wraps the downward drift at half the screen: with 60 rows, cycle 65 starts the block at row
    // 5. The test avoids a division by zero when the grid has fewer than two rows.
    const uint32_t off = rows / 2 != 0 ? status.cycle % (rows / 2) : status.cycle;

    uint32_t row = off;
    // When the block moves down by one row, the row it uncovers held only this blank, so no old
    // text stays above it.
    draw_text(page, row++, 0, text, " ");
    draw_text(page, row++, 0, text, "%s", SEPARATOR);
    draw_text(page, row++, 0, text, "%s", RAMSWEEP_BANNER);
    draw_text(page, row++, 0, text, "memsize: %d MB", status.memsize_mb);
    const uint16_t cycle_colour = status.errors != 0 ? ERROR_COLOUR : text;
    if (status.max_cycles != 0)
        draw_text(page, row++, 0, cycle_colour, "cycle: %d of %d  errors:%d", static_cast<int>(status.cycle),
                  static_cast<int>(status.max_cycles), status.errors);
    else
        draw_text(page, row++, 0, cycle_colour, "cycle: %d  errors:%d", static_cast<int>(status.cycle), status.errors);
    // 3725 seconds show as 001:02:05.
    draw_text(page, row++, 0, text, "duration %03d:%02d:%02d ", static_cast<int>(seconds / 3600),
              static_cast<int>(seconds % 3600 / 60), static_cast<int>(seconds % 60));
    draw_text(page, row++, 0, text, "%s", SEPARATOR);
    draw_text(page, row++, 0, text, "tsns_%d:%dC  tsns_%d:%dC", status.temp_max_zone, status.temp_max,
              status.temp_min_zone, status.temp_min);
    draw_text(page, row++, 0, text, "MAXtsns_%d:%dC  MINtsns_%d:%dC", status.temp_max_all_zone, status.temp_max_all,
              status.temp_min_all_zone, status.temp_min_all);
    draw_text(page, row++, 0, text, "%s", cpu_line);
    draw_text(page, row++, 0, text, "%s", power_line);
    draw_text(page, row++, 0, text, "%s", SEPARATOR);
    draw_text(page, row++, 0, text, "How to use:");
    draw_text(page, row++, 0, text, "Vol up/down to go thru menu");
    draw_text(page, row++, 0, text, "Power Key to select");
    for (const auto& msg_line : msg_lines)
        draw_text(page, row++, 0, text, "(dbg)%s", msg_line.data());
    draw_text(page, row++, 0, text, "%s", SEPARATOR);
    draw_text(page, row++, 0, text, "THE MENU:");

    for (int i = 0; menu[i].action != MENU_END; ++i) {
        bool marked = i == selected;
        // Row 0 reads "->1)" when selected and "  1)" otherwise, so the labels stay aligned; a
        // `selected` outside the menu marks no row.
        draw_text(page, row++, 0, marked ? highlight : text, "%c%c%d)%s", marked ? '-' : ' ', marked ? '>' : ' ', i + 1,
                  menu[i].label);
    }

    draw_text(page, row++, 0, text, "%s", SEPARATOR);
    // Oldest line first: after 11 lines, first is 3 and the slots are read 3 to 7, then 0 to 2.
    // Before the ring fills, the unused slots draw as empty rows.
    const uint32_t first = status_count > STATUS_LINES ? status_count - STATUS_LINES : 0;
    for (uint32_t j = 0; j < STATUS_LINES; ++j)
        draw_text(page, row++, 0, text, "%s", status_ring[(first + j) % STATUS_LINES].data());
    // Clears what an earlier frame, drawn further down, left below the block.
    for (; row < rows; ++row)
        draw_text(page, row, 0, text, "%s", "");

    // Must follow all drawing, or the second page would miss rows. `page` has to be the first of
    // the two, as the copy fills the page_bytes() after it.
    if (screen_has_second_page())
        memcpy(page + page_bytes(), page, page_bytes());
}

void status_screen_reset()
{
    msg_lines = {};
    status_ring = {};
    status_count = 0;
    colour_phase = 0;
}
