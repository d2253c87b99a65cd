// The ADB message: a 24-byte little-endian header and up to MAX_PAYLOAD
// bytes of payload, as a version 0x01000000 device sends and takes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Each command is its four ASCII letters read as a little-endian word.
inline constexpr uint32_t A_CNXN = 0x4e584e43;
inline constexpr uint32_t A_AUTH = 0x48545541;
inline constexpr uint32_t A_OPEN = 0x4e45504f;
inline constexpr uint32_t A_OKAY = 0x59414b4f;
inline constexpr uint32_t A_CLSE = 0x45534c43;
inline constexpr uint32_t A_WRTE = 0x45545257;

inline constexpr uint32_t ADB_VERSION = 0x01000000;
inline constexpr uint32_t MAX_PAYLOAD = 4096;
inline constexpr size_t HEADER_SIZE = 24;

// arg0 of AUTH.
inline constexpr uint32_t AUTH_TOKEN = 1;
inline constexpr uint32_t AUTH_SIGNATURE = 2;
inline constexpr uint32_t AUTH_RSAPUBLICKEY = 3;

struct MessageHeader {
    uint32_t command = 0;
    uint32_t arg0 = 0;
    uint32_t arg1 = 0;
    uint32_t data_length = 0;
    uint32_t data_check = 0;  // the byte sum of the payload, whatever its old name says
    uint32_t magic = 0;       // command ^ 0xffffffff
};

using HeaderBytes = std::array<uint8_t, HEADER_SIZE>;

uint32_t payload_sum(std::span<const uint8_t> payload);

// The header of a message to send with this payload.
MessageHeader make_header(uint32_t command, uint32_t arg0, uint32_t arg1, std::span<const uint8_t> payload);

HeaderBytes encode_header(const MessageHeader& header);
MessageHeader decode_header(std::span<const uint8_t, HEADER_SIZE> bytes);

// Whether a received header may be followed: a command this device knows,
// its magic, and a payload of at most MAX_PAYLOAD bytes. Anything else ends
// the connection before a byte of the payload is read.
bool header_acceptable(const MessageHeader& header);
