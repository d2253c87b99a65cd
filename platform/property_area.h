// Reader of the platform's shared property area: a read-only mapping of
// "/dev/__properties__" holding a trie of name segments whose nodes point at
// property records. The reader trusts nothing in the area: every offset and
// length is checked against the mapping, and a malformed area reads as if the
// property were not there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint32_t PROP_AREA_MAGIC = 0x504F5250;
inline constexpr uint32_t PROP_AREA_VERSION = 0xFC6ED0AB;
inline constexpr size_t PROP_AREA_HEADER_SIZE = 128;  // u32 bytes_used, serial, magic, version, reserved[28]
inline constexpr size_t PROP_TRIE_NODE_SIZE = 20;     // u8 namelen, reserved[3], u32 prop, left, right, children
inline constexpr size_t PROP_VALUE_MAX = 92;          // value bytes with the NUL
inline constexpr size_t PROP_NAME_MAX = 32;           // longest name property_set sends, with the NUL
inline constexpr size_t PROP_RECORD_SIZE = 4 + PROP_VALUE_MAX;  // u32 serial, value; the name follows

// Looks `name` up in the whole area file `area` (header included) and copies
// its value, NUL-terminated, into `value`. Returns the value's length, or -1
// when the area is malformed or holds no such property.
int property_area_find(std::span<const uint8_t> area, const char* name, std::span<char, PROP_VALUE_MAX> value);

// Called once for each property of an area with its name and value, both
// NUL-terminated and valid during the call only.
using PropertyVisitor = void (*)(const char* name, const char* value, void* context);

// Calls `visit` for every property of the whole area file `area`, in the
// trie's order (not sorted). A property whose record cannot be read is left
// out, as a lookup of it finds nothing. Returns the number visited, or -1
// when the trie itself is malformed (those visited so far were visited).
int property_area_for_each(std::span<const uint8_t> area, PropertyVisitor visit, void* context);
