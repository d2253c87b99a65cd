// The names getevent -l prints for input event types, codes and device
// properties: the kernel's macro names (linux/input-event-codes.h), for the
// types and codes a phone's keys, switches and touch screen report. A code
// without a row here is printed in hex.
#pragma once

#include <span>

struct InputLabel {
    int code;
    const char* name;
};

// "KEY", "ABS", ...: the event types, by their EV_* numbers.
std::span<const InputLabel> event_type_labels();
// The codes of one event type; empty for a type without names here.
std::span<const InputLabel> event_code_labels(int type);
// INPUT_PROP_*: the device properties.
std::span<const InputLabel> input_prop_labels();

// The name of `code` in `labels`, null when it has none.
const char* input_label(std::span<const InputLabel> labels, int code);
