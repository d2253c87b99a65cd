// Android system properties: reading from the shared property area, and
// requests to init's property service.
#pragma once

#include "platform/property_area.h"

inline constexpr const char* PROPERTY_AREA_PATH = "/dev/__properties__";
inline constexpr const char* PROPERTY_SERVICE_SOCKET = "/dev/socket/property_service";
inline constexpr uint32_t PROP_MSG_SETPROP = 1;

// Copies the value of `key` (at most 91 characters and a NUL) into `value`
// and returns its length. An unset or empty property, or an area that cannot
// be read, gives `default_value` cut to 91 characters ("" when null).
int property_get(const char* key, char* value, const char* default_value);

// Calls `visit` for every property of the area, unsorted. Returns the number
// visited, or -1 when the area cannot be read or is malformed.
int property_list(PropertyVisitor visit, void* context);

// Asks init to set `key` (at most 31 characters) to `value` (at most 91).
// Returns 0 once the request was sent, -1 when it could not be. Waits up to
// 250 ms for init to close the connection, as init does once it has acted.
int property_set(const char* key, const char* value);
