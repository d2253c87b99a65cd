// The status screen: banner, counters, temperatures, CPU and power lines,
// four message lines, the menu and the last eight status lines, drawn anew at
// every redraw. The text colour rotates at every redraw and the block moves
// down one row per completed cycle. Controller thread only.
#pragma once

#include <cstdint>

#include "ramsweep/shared/menu.h"
#include "ramsweep/shared/run_status.h"

// Text colours in the order they take turns, and the colour of the cycle row
// once a pass has failed (RGB565).
inline constexpr uint16_t TEXT_PALETTE[3] = {0xFFFF, 0x0770, 0xFD00};
inline constexpr uint16_t ERROR_COLOUR = 0x001F;

inline constexpr unsigned MSG_LINES = 4;
inline constexpr unsigned MSG_LINE_BYTES = 128;
inline constexpr unsigned STATUS_LINES = 8;
inline constexpr unsigned STATUS_LINE_BYTES = 32;

// Copies each non-null text into its message line (cut to 127 characters);
// a null text leaves its line as it was.
void set_msg_lines(const char* line1, const char* line2, const char* line3, const char* line4);

// Adds one status line (at most 30 characters are kept) and appends it to the
// test log, which is then flushed and synced to disk.
void status_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Draws the screen with row `selected` of `menu` highlighted, then flips.
// Takes the elapsed time, the CPU line and the power line itself.
void status_redraw(int selected, const MenuEntry* menu);

// One frame of the block into `page`, copied onto the page after it when the
// framebuffer has one. `menu` ends with a row of action 0.
void draw_status(uint8_t* page, const TestStatus& status, int selected, const MenuEntry* menu, uint32_t seconds,
                 const char* power_line, const char* cpu_line);

// Test seam: back to the state at program start (no message or status lines,
// first colour next), as part of screen_reset().
void status_screen_reset();
