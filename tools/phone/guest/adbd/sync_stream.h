// The sync: stream, adb's file service: STAT, LIST, SEND, RECV and QUIT
// requests read from the stream as a byte stream (a request may span
// several host writes and one write may hold several requests), answered
// in order.
#pragma once

#include <memory>

#include "stream.h"

inline constexpr size_t SYNC_PATH_MAX = 1024;
inline constexpr size_t SYNC_DATA_MAX = 64 * 1024;

std::unique_ptr<Stream> start_sync();
