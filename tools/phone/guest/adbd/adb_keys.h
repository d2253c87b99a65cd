// The hosts this phone trusts: /data/misc/adb/adb_keys, one public key a
// line as `adb keygen` writes it into adbkey.pub ("BASE64 comment").
#pragma once

#include <cstdint>
#include <span>

#include "rsa_signature.h"

inline constexpr const char* ADB_KEYS_PATH = "/data/misc/adb/adb_keys";

// The key of one line of the file; false when the line holds none (the
// base64 of exactly the 524-byte little-endian key of 64 words, then a space,
// a line end or the line's end).
bool parse_adb_key(const char* line, RsaPublicKey& key);

// Whether any key of ADB_KEYS_PATH (under the device root) signs `token` with
// `signature`. The file is read at each call, so a key added while the
// daemon runs counts at the next attempt.
bool adb_keys_accept(std::span<const uint8_t> token, std::span<const uint8_t> signature);
