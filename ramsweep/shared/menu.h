// The five-row menu of the status screen, ended by a row with action 0.
#pragma once

#include <array>

enum MenuAction {
    MENU_END = 0,
    RUN_STOP = 1,
    AUTO_ALLOCATE = 2,
    MORE_MEMORY = 3,
    LESS_MEMORY = 4,
    QUIT = 5,
};

struct MenuEntry {
    MenuAction action;
    const char* label;
};

inline constexpr int MENU_LAST_ROW = 4;

inline constexpr std::array<MenuEntry, 6> MENU = {{
    {RUN_STOP, "Run(Auto)/Stop RAM test"},
    {AUTO_ALLOCATE, "Auto-allocate RAM"},
    {MORE_MEMORY, "More memory"},
    {LESS_MEMORY, "Less memory"},
    {QUIT, "Quit"},
    {MENU_END, ""},
}};
