/*
 * Turns the words of a command line into a BadmemArgs, or into a one-line message and the result
 * 2. A leading --physical and its address are set aside first, then the remaining words are
 * checked for count and shape, and only after that are BIT and the address converted. Both number
 * parsers write their result only on success, so an omitted BIT leaves the default that `args`
 * came with.
 */
#include "command_line.h"

#include <cstdio>
#include <cstring>

namespace {

// Decimal digits only: strtol would take "", " 5" and "+5".
bool parse_bit(const char* text, unsigned& bit)
{
    // Two digits are enough for 31, so "07" gives 7 while "007" is refused.
    if (text[0] == '\0' || strlen(text) > 2)
        return false;
    unsigned value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value > 31)
        return false;
    bit = value;
    return true;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "0x" and hex digits, the value below PHYSICAL_LIMIT; leading zeros are
// taken, however many, and no digit can overflow the value.
bool parse_address(const char* text, uint64_t& address)
{
    if ((strncmp(text, "0x", 2) != 0 && strncmp(text, "0X", 2) != 0) || text[2] == '\0')
        return false;
    uint64_t value = 0;
    for (const char* p = text + 2; *p != '\0'; ++p) {
        const int digit = hex_digit(*p);
        if (digit < 0)
            return false;
        value = value * 16 + static_cast<uint64_t>(digit);
        // Tested after each digit: a value still below 2^40 stays below 2^44 with the next one,
        // which 64 bits hold.
        if (value >= PHYSICAL_LIMIT)
            return false;
    }
    address = value;
    return true;
}

}  // namespace

int parse_command_line(int argc, char** argv, BadmemArgs& args, char* why, size_t why_size)
{
    int at = 1;
    const char* address = nullptr;
    if (argc > 1 && strcmp(argv[1], "--physical") == 0) {
        if (argc < 3) {
            snprintf(why, why_size, "%.*s", static_cast<int>(strcspn(BADMEM_USAGE, "\n")), BADMEM_USAGE);
            return 2;
        }
        address = argv[2];
        at = 3;
    }
    // The count is tested first, so argv[at] is read only where it exists. A leading '-' is
    // refused, so that a mistyped option is not taken for PROGRAM.
    if (argc - at < 1 || argc - at > 2 || argv[at][0] == '\0' || argv[at][0] == '-') {
        snprintf(why, why_size, "%.*s", static_cast<int>(strcspn(BADMEM_USAGE, "\n")), BADMEM_USAGE);
        return 2;
    }
    args.program = argv[at];
    if (argc - at == 2 && !parse_bit(argv[at + 1], args.bit)) {
        snprintf(why, why_size, "phone-badmem: BIT is 0 to 31");
        return 2;
    }
    if (address == nullptr)
        return 0;
    args.physical = true;
    if (!parse_address(address, args.address)) {
        snprintf(why, why_size, "phone-badmem: ADDRESS is 0x and hex digits below 0x%llx (40 bits), not \"%.40s\"",
                 static_cast<unsigned long long>(PHYSICAL_LIMIT), address);
        return 2;
    }
    if (args.address % 4 != 0) {
        snprintf(why, why_size, "phone-badmem: 0x%llx is not the address of a word (a multiple of 4)",
                 static_cast<unsigned long long>(args.address));
        return 2;
    }
    return 0;
}
