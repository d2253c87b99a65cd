#include "input_labels.h"

#include <linux/input.h>

namespace {

// A row named as the kernel's macro is.
#define LABEL(code) InputLabel(code, #code)

// getevent names the types without their EV_ prefix.
constexpr InputLabel EVENT_TYPES[] = {
    {EV_SYN, "SYN"}, {EV_KEY, "KEY"}, {EV_REL, "REL"}, {EV_ABS, "ABS"}, {EV_MSC, "MSC"}, {EV_SW, "SW"},
    {EV_LED, "LED"}, {EV_SND, "SND"}, {EV_REP, "REP"}, {EV_FF, "FF"},   {EV_PWR, "PWR"}, {EV_FF_STATUS, "FF_STATUS"},
};

// A phone's buttons: the power and volume keys, which ramsweep reads, and
// the navigation and camera keys of older handsets.
constexpr InputLabel KEYS[] = {
    LABEL(KEY_HOME),      LABEL(KEY_MUTE),   LABEL(KEY_VOLUMEDOWN), LABEL(KEY_VOLUMEUP), LABEL(KEY_POWER),
    LABEL(KEY_MENU),      LABEL(KEY_BACK),   LABEL(KEY_HOMEPAGE),   LABEL(KEY_CAMERA),   LABEL(KEY_SEARCH),
    LABEL(KEY_APPSELECT), LABEL(KEY_WAKEUP), LABEL(BTN_TOUCH),
};

constexpr InputLabel RELATIVE[] = {LABEL(REL_X), LABEL(REL_Y), LABEL(REL_WHEEL)};

constexpr InputLabel ABSOLUTE[] = {
    LABEL(ABS_X),
    LABEL(ABS_Y),
    LABEL(ABS_PRESSURE),
    LABEL(ABS_MT_SLOT),
    LABEL(ABS_MT_TOUCH_MAJOR),
    LABEL(ABS_MT_TOUCH_MINOR),
    LABEL(ABS_MT_WIDTH_MAJOR),
    LABEL(ABS_MT_POSITION_X),
    LABEL(ABS_MT_POSITION_Y),
    LABEL(ABS_MT_TRACKING_ID),
    LABEL(ABS_MT_PRESSURE),
};

constexpr InputLabel SWITCHES[] = {
    LABEL(SW_LID),
    LABEL(SW_HEADPHONE_INSERT),
    LABEL(SW_MICROPHONE_INSERT),
    LABEL(SW_LINEOUT_INSERT),
    LABEL(SW_JACK_PHYSICAL_INSERT),
};

constexpr InputLabel REPEAT[] = {LABEL(REP_DELAY), LABEL(REP_PERIOD)};

constexpr InputLabel PROPS[] = {
    LABEL(INPUT_PROP_POINTER),       LABEL(INPUT_PROP_DIRECT),       LABEL(INPUT_PROP_BUTTONPAD),
    LABEL(INPUT_PROP_SEMI_MT),       LABEL(INPUT_PROP_TOPBUTTONPAD), LABEL(INPUT_PROP_POINTING_STICK),
    LABEL(INPUT_PROP_ACCELEROMETER),
};

}  // namespace

std::span<const InputLabel> event_type_labels() { return EVENT_TYPES; }

std::span<const InputLabel> event_code_labels(int type)
{
    switch (type) {
    case EV_KEY:
        return KEYS;
    case EV_REL:
        return RELATIVE;
    case EV_ABS:
        return ABSOLUTE;
    case EV_SW:
        return SWITCHES;
    case EV_REP:
        return REPEAT;
    default:
        return {};
    }
}

std::span<const InputLabel> input_prop_labels() { return PROPS; }

const char* input_label(std::span<const InputLabel> labels, int code)
{
    for (const InputLabel& label : labels) {
        if (label.code == code)
            return label.name;
    }
    return nullptr;
}
