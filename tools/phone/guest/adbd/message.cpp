#include "message.h"

#include <algorithm>

namespace {

constexpr uint32_t KNOWN_COMMANDS[] = {A_CNXN, A_AUTH, A_OPEN, A_OKAY, A_CLSE, A_WRTE};

void put_word(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_word(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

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
        put_word(bytes.data() + 4 * i, words[i]);
    return bytes;
}

MessageHeader decode_header(std::span<const uint8_t, HEADER_SIZE> bytes)
{
    const uint8_t* at = bytes.data();
    return {get_word(at), get_word(at + 4), get_word(at + 8), get_word(at + 12), get_word(at + 16), get_word(at + 20)};
}

bool header_acceptable(const MessageHeader& header)
{
    return std::ranges::find(KNOWN_COMMANDS, header.command) != std::end(KNOWN_COMMANDS) &&
           header.magic == ~header.command && header.data_length <= MAX_PAYLOAD;
}
