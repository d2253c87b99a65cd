#include "ramsweep/controller/controller.h"

#include <cstdio>
#include <cstring>

#include "platform/properties.h"
#include "platform/wake_lock.h"
#include "ramsweep/controller/command_line.h"
#include "ramsweep/controller/controller_hooks.h"
#include "ramsweep/controller/cycle_record.h"
#include "ramsweep/controller/interruption.h"
#include "ramsweep/controller/process_protection.h"
#include "ramsweep/controller/slot_pool.h"
#include "ramsweep/controller/timer_queue.h"
#include "ramsweep/device/board_info.h"
#include "ramsweep/device/controls.h"
#include "ramsweep/device/cpu_status.h"
#include "ramsweep/device/device_restart.h"
#include "ramsweep/device/keys.h"
#include "ramsweep/device/power_supply.h"
#include "ramsweep/device/thermal.h"
#include "ramsweep/engine/memmain.h"
#include "ramsweep/engine/pagemap.h"
#include "ramsweep/screen/framebuffer.h"
#include "ramsweep/screen/status_screen.h"
#include "ramsweep/shared/log_beginning.h"
#include "ramsweep/shared/run_log.h"
#include "ramsweep/shared/run_state.h"
#include "ramsweep/shared/run_status.h"
#include "ramsweep/shared/wall_clock.h"

namespace {

constexpr int PAGE_SIZE_SHOWN = 4096;
constexpr unsigned MAX_CORES = 8;
constexpr const char* WAKE_LOCK_NAME = "ramsweep_mode";
constexpr float BACKLIGHT_LEVEL = 0.8f;
constexpr int RAM_INFO_BYTES = 128;

bool auto_run = false;
bool boot_completed = false;
int quit_requested = 0;
int selected = 0;

void redraw() { controller_hooks().status_redraw(selected, MENU.data()); }

void msg_line_3(const char* text) { controller_hooks().set_msg_lines(nullptr, nullptr, text, nullptr); }
void msg_line_4(const char* text) { controller_hooks().set_msg_lines(nullptr, nullptr, nullptr, text); }

void show_allocation()
{
    const SlotPool& pool = slot_pool();
    controller_hooks().status_printf(STATUS_ALLOCATED, static_cast<int>(pool.memcount) * pool.slot_mb,
                                     static_cast<int>(pool.memcount));
}

void start_test()
{
    RunState& state = run_state();
    controller_hooks().set_msg_lines("Run the test.", nullptr, nullptr, nullptr);
    controller_hooks().status_printf(STATUS_RUNNING);
    state.start_time = monotonic_now();
    redraw();
    open_pagemap();
    state.start_time = monotonic_now();
    redraw();
    state.running = 1;
    quit_requested = 0;
}

void stop_test()
{
    controller_hooks().set_msg_lines("AU REVOIR!", "FAREWELL!", "AUF WIEDERSEHEN!", "GOODBYE!");
    redraw();
    run_state().running = 0;
    quit_requested = 1;
}

void run_menu_action()
{
    const SlotPool& pool = slot_pool();
    switch (MENU[static_cast<size_t>(selected)].action) {
    case RUN_STOP:
        if (run_state().running == 0)
            start_test();
        else
            stop_test();
        break;
    case AUTO_ALLOCATE:
        printf("Auto-allocating memory ");
        if (autoAllocateBlock())
            show_allocation();
        break;
    case MORE_MEMORY:
        controller_hooks().set_msg_lines("Add more memory.", nullptr, nullptr, nullptr);
        if (add_slot()) {
            char info[RAM_INFO_BYTES];
            ram_info(info, sizeof info);
            controller_hooks().status_printf(STATUS_ADDED, info, static_cast<int>(pool.memcount));
        }
        break;
    case LESS_MEMORY:
        controller_hooks().set_msg_lines("Remove memory.", nullptr, nullptr, nullptr);
        if (pool.memcount > 0) {
            remove_slot();
            controller_hooks().status_printf(STATUS_REMOVED, static_cast<int>(pool.memcount));
        }
        break;
    default:
        quit_requested = 1;
        break;
    }
}

// Callers step by 1 or -1, and the selection wraps at both ends: one past MENU_LAST_ROW becomes
// row 0, and -1 becomes MENU_LAST_ROW.
void move_selection(int step)
{
    selected += step;
    if (selected > MENU_LAST_ROW)
        selected = 0;
    if (selected < 0)
        selected = MENU_LAST_ROW;
    msg_line_3(MENU[static_cast<size_t>(selected)].label);
}

void run_test_cycle()
{
    const SlotPool& pool = slot_pool();
    TestStatus& status = test_status();
    if (pool.memcount == 0) {
        autoAllocateBlock();
        show_allocation();
    }
    run_state().cycle_slots = pool.memcount;
    for (unsigned i = 0; i < pool.memcount; i++) {
        msg_line_4("Running the test!");
        if (pool.slots[i] == nullptr)
            continue;
        int result = controller_hooks().memmain(static_cast<uint32_t>(pool.slot_bytes), pool.slots[i], 1, TEST_ALL);
        redraw();
        if (result != 0)
            status.errors++;
    }
    if (status.cycle % 10 == 0 || (status.max_cycles != 0 && status.cycle == status.max_cycles - 1))
        log_cycle_record();
    status.cycle++;
    if (status.max_cycles != 0 && status.cycle >= status.max_cycles)
        quit_requested = 1;
}

void event_loop()
{
    while (quit_requested == 0) {
        int wait_ms = timer_ms_to_next();
        if (wait_ms <= 0) {
            timer_run_due();
            continue;
        }
        int event = auto_run && run_state().running == 0 ? EVENT_POWER_KEY_DOWN : controller_hooks().keys_wait(wait_ms);
        switch (event) {
        case EVENT_POWER_KEY_DOWN:
            msg_line_4("EVENT_POWER_KEY_DOWN");
            run_menu_action();
            break;
        case EVENT_POWER_KEY_UP:
            msg_line_4("EVENT_POWER_KEY_UP");
            break;
        case EVENT_VOLUMEDOWN_KEY_DOWN:
            if (run_state().running == 0)
                move_selection(1);
            break;
        case EVENT_VOLUMEUP_KEY_DOWN:
            if (run_state().running == 0)
                move_selection(-1);
            break;
        default:
            break;
        }
        redraw();
        if (run_state().running == 1 && MENU[static_cast<size_t>(selected)].action == RUN_STOP)
            run_test_cycle();
    }
}

void take_thermal_reading() { thermal_readout(); }

bool read_boot_completed()
{
    char value[PROP_VALUE_MAX];
    property_get("sys.boot_completed", value, "");
    return strcmp(value, "1") == 0;
}

}  // namespace

void event_loop_reset()
{
    auto_run = false;
    boot_completed = false;
    quit_requested = 0;
    selected = 0;
}

int ramsweep_main(int argc, char** argv)
{
    RunState& state = run_state();
    TestStatus& status = test_status();

    clear_slots();
    CommandLine line = parse_command_line(argc, argv);
    auto_run = line.auto_run;
    status.max_cycles = line.max_cycles;
    set_max_memcount(line.max_memcount);
    printf("PAGE_SIZE=%d\n", PAGE_SIZE_SHOWN);
    printf("max_cycles=%d max_memcount=%d\n", static_cast<int>(line.max_cycles), static_cast<int>(line.max_memcount));
    state.start_time = timeval{};

    boot_completed = read_boot_completed();
    if (!boot_completed)
        install_interrupt_handler();
    protect_process();
    acquire_wake_lock(PARTIAL_WAKE_LOCK, WAKE_LOCK_NAME);
    if (log_open() < 0)
        return -1;
    if (controller_hooks().screen_init() < 0)
        return -1;

    int cores = cpu_count();
    state.num_cores = cores > static_cast<int>(MAX_CORES) ? MAX_CORES : static_cast<unsigned>(cores);
    printf("Number of Cores = %d\n", static_cast<int>(state.num_cores));
    set_slot_mb(slot_mb_for_cores(state.num_cores));

    engine_start({.thermal_reading = take_thermal_reading, .settings_report = settings_report});

    thermal_pause(boot_completed ? 1 : 0, state.num_cores);
    keys_open();
    power_supply_discover();
    printf("PWRLONGSTATUS=%s\n", pwr_long_status());
    printf("PWRSTATUS=%s\n", pwr_status());
    selected = 0;
    redraw();
    set_backlight(BACKLIGHT_LEVEL);
    timer_add(tick_timer, nullptr, TICK_MS);

    event_loop();

    free_all_slots();
    keys_close();
    controller_hooks().screen_close();
    log_close();
    close_pagemap();
    if (boot_completed)
        thermal_resume();
    else
        restart_device();
    return 0;
}
