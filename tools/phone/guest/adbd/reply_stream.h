// A stream that sends one text and ends, and what the daemon does then:
// root: and reboot:.
#pragma once

#include <memory>

#include "stream.h"

// `text` must outlive the stream ("" sends nothing).
std::unique_ptr<Stream> start_reply(const char* text, AfterClose action);
