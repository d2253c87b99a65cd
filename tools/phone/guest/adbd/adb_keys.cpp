#include "adb_keys.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "little_endian.h"
#include "platform/device_path.h"

namespace {

// struct {u32 len; u32 n0inv; u32 n[len]; u32 rr[len]; u32 exponent}, little-endian.
constexpr size_t KEY_BYTES = 4 * (3 + 2 * RSA_WORDS);
constexpr size_t KEY_LINE_MAX = 4096;

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Decodes the base64 word at the start of `text` (up to a space, a line end
// or its end) into `out`; the number of bytes, or -1 when the word is not
// base64 in whole groups of four or does not fit.
int base64_decode(const char* text, std::span<uint8_t> out)
{
    size_t length = strcspn(text, " \t\r\n");
    if (length == 0 || length % 4 != 0)
        return -1;
    size_t written = 0;
    for (size_t at = 0; at < length; at += 4) {
        const bool last = at + 4 == length;
        int pads = 0;
        uint32_t group = 0;
        for (size_t i = 0; i < 4; i++) {
            const char c = text[at + i];
            int value = 0;
            if (c == '=') {
                if (!last || i < 2)  // padding ends the last group only, after two letters at least
                    return -1;
                pads++;
            } else {
                value = base64_value(c);
                if (value < 0 || pads > 0)
                    return -1;
            }
            group = group << 6 | static_cast<uint32_t>(value);
        }
        const size_t bytes = 3 - static_cast<size_t>(pads);
        if (written + bytes > out.size())
            return -1;
        for (size_t i = 0; i < bytes; i++)
            out[written++] = static_cast<uint8_t>(group >> (16 - 8 * i));
    }
    return static_cast<int>(written);
}

uint32_t word_at(const uint8_t* bytes, size_t index) { return load_le32(bytes + 4 * index); }

}  // namespace

bool parse_adb_key(const char* line, RsaPublicKey& key)
{
    std::array<uint8_t, KEY_BYTES + 3> bytes;  // room to see a longer key for what it is
    if (base64_decode(line, bytes) != static_cast<int>(KEY_BYTES) || word_at(bytes.data(), 0) != RSA_WORDS)
        return false;
    key.n0inv = word_at(bytes.data(), 1);
    for (size_t i = 0; i < RSA_WORDS; i++) {
        key.n[i] = word_at(bytes.data(), 2 + i);
        key.rr[i] = word_at(bytes.data(), 2 + RSA_WORDS + i);
    }
    key.exponent = word_at(bytes.data(), 2 + 2 * RSA_WORDS);
    return true;
}

bool adb_keys_accept(std::span<const uint8_t> token, std::span<const uint8_t> signature)
{
    FILE* file = fopen(device_path(ADB_KEYS_PATH).c_str(), "re");
    if (file == nullptr)
        return false;
    bool accepted = false;
    char line[KEY_LINE_MAX];
    bool line_start = true;
    while (!accepted && fgets(line, sizeof line, file) != nullptr) {
        // The tail of a line longer than the buffer is no key.
        const bool whole = strchr(line, '\n') != nullptr || feof(file);
        RsaPublicKey key;
        if (line_start && whole && parse_adb_key(line, key))
            accepted = rsa_signature_valid(key, token, signature);
        line_start = strchr(line, '\n') != nullptr;
    }
    fclose(file);
    return accepted;
}
