#include "message.h"

#include <algorithm>

#include "little_endian.h"

namespace {

constexpr uint32_t KNOWN_COMMANDS[] = {A_CNXN, A_AUTH, A_OPEN, A_OKAY, A_CLSE, A_WRTE};

}  // namespace

uint32_t payload_sum(std::span<const uint8_t> payload)
{
    uint32_t sum = 0;
    for (uint8_t byte : payload)
        sum += byte;
    return sum;
}

MessageHeader make_header(uint32_t command, uint32_t arg0, uint32_t arg1, std::span<const uint8_t> payload)
{
    return {command, arg0, arg1, static_cast<uint32_t>(payload.size()), payload_sum(payload), ~command};
}

HeaderBytes encode_header(const MessageHeader& header)
{
    HeaderBytes bytes{};
    const uint32_t words[] = {header.command,     header.arg0,       header.arg1,
                              header.data_length, header.data_check, header.magic};
    for (size_t i = 0; i < 6; i++)
        store_le32(bytes.data() + 4 * i, words[i]);
    return bytes;
}

MessageHeader decode_header(std::span<const uint8_t, HEADER_SIZE> bytes)
{
    const uint8_t* at = bytes.data();
    return {load_le32(at),      load_le32(at + 4),  load_le32(at + 8),
            load_le32(at + 12), load_le32(at + 16), load_le32(at + 20)};
}

bool header_acceptable(const MessageHeader& header)
{
    return std::ranges::find(KNOWN_COMMANDS, header.command) != std::end(KNOWN_COMMANDS) &&
           header.magic == ~header.command && header.data_length <= MAX_PAYLOAD;
}
