#include "rsa_signature.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

using Number = std::array<uint32_t, RSA_WORDS>;

// The DER prefix of a DigestInfo for SHA-1 (RFC 8017, section 9.2); the
// 20-byte digest follows it.
constexpr uint8_t SHA1_DIGEST_INFO[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                        0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

bool less(const Number& a, const Number& b)
{
    for (size_t i = RSA_WORDS; i-- > 0;) {
        if (a[i] != b[i])
            return a[i] < b[i];
    }
    return false;
}

void subtract(Number& a, const Number& b)
{
    uint64_t borrow = 0;
    for (size_t i = 0; i < RSA_WORDS; i++) {
        uint64_t difference = static_cast<uint64_t>(a[i]) - b[i] - borrow;
        a[i] = static_cast<uint32_t>(difference);
        borrow = (difference >> 32) & 1;
    }
}

// a * b / R mod n, word by word: each step adds the multiple of n that
// clears the lowest word and drops that word, so the running sum stays
// below 2n and fits in two words more than n.
Number montgomery_multiply(const RsaPublicKey& key, const Number& a, const Number& b)
{
    std::array<uint32_t, RSA_WORDS + 2> t{};
    for (size_t i = 0; i < RSA_WORDS; i++) {
        uint64_t carry = 0;
        for (size_t j = 0; j < RSA_WORDS; j++) {
            uint64_t sum = t[j] + static_cast<uint64_t>(a[i]) * b[j] + carry;
            t[j] = static_cast<uint32_t>(sum);
            carry = sum >> 32;
        }
        uint64_t top = t[RSA_WORDS] + carry;
        t[RSA_WORDS] = static_cast<uint32_t>(top);
        t[RSA_WORDS + 1] = static_cast<uint32_t>(top >> 32);

        uint32_t m = t[0] * key.n0inv;
        carry = (t[0] + static_cast<uint64_t>(m) * key.n[0]) >> 32;
        for (size_t j = 1; j < RSA_WORDS; j++) {
            uint64_t sum = t[j] + static_cast<uint64_t>(m) * key.n[j] + carry;
            t[j - 1] = static_cast<uint32_t>(sum);
            carry = sum >> 32;
        }
        top = t[RSA_WORDS] + carry;
        t[RSA_WORDS - 1] = static_cast<uint32_t>(top);
        t[RSA_WORDS] = t[RSA_WORDS + 1] + static_cast<uint32_t>(top >> 32);
        t[RSA_WORDS + 1] = 0;
    }
    Number result;
    std::copy_n(t.begin(), RSA_WORDS, result.begin());
    if (t[RSA_WORDS] != 0 || !less(result, key.n))
        subtract(result, key.n);
    return result;
}

// base ^ exponent mod n, squaring and multiplying in Montgomery form.
Number power(const RsaPublicKey& key, const Number& base)
{
    const Number base_r = montgomery_multiply(key, base, key.rr);
    Number acc = base_r;
    for (int bit = std::bit_width(key.exponent) - 2; bit >= 0; bit--) {
        acc = montgomery_multiply(key, acc, acc);
        if ((key.exponent >> bit) & 1)
            acc = montgomery_multiply(key, acc, base_r);
    }
    const Number one{1};
    return montgomery_multiply(key, acc, one);
}

Number from_big_endian(std::span<const uint8_t> bytes)
{
    Number number{};
    for (size_t i = 0; i < RSA_SIGNATURE_BYTES; i++)
        number[i / 4] |= static_cast<uint32_t>(bytes[RSA_SIGNATURE_BYTES - 1 - i]) << (8 * (i % 4));
    return number;
}

// The block a valid signature opens to: 00 01 FF...FF 00, the DigestInfo,
// then the token.
std::array<uint8_t, RSA_SIGNATURE_BYTES> expected_block(std::span<const uint8_t> token)
{
    std::array<uint8_t, RSA_SIGNATURE_BYTES> block;
    block.fill(0xff);
    block[0] = 0x00;
    block[1] = 0x01;
    const size_t digest_at = RSA_SIGNATURE_BYTES - AUTH_TOKEN_SIZE;
    const size_t info_at = digest_at - sizeof SHA1_DIGEST_INFO;
    block[info_at - 1] = 0x00;
    memcpy(&block[info_at], SHA1_DIGEST_INFO, sizeof SHA1_DIGEST_INFO);
    memcpy(&block[digest_at], token.data(), AUTH_TOKEN_SIZE);
    return block;
}

}  // namespace

bool rsa_key_usable(const RsaPublicKey& key)
{
    return (key.exponent == 3 || key.exponent == 65537) && key.n[RSA_WORDS - 1] != 0 &&
           key.n[0] * key.n0inv == 0xffffffffu && less(key.rr, key.n);
}

bool rsa_signature_valid(const RsaPublicKey& key, std::span<const uint8_t> token, std::span<const uint8_t> signature)
{
    if (token.size() != AUTH_TOKEN_SIZE || signature.size() != RSA_SIGNATURE_BYTES || !rsa_key_usable(key))
        return false;
    const Number s = from_big_endian(signature);
    if (!less(s, key.n))
        return false;
    const Number opened = power(key, s);
    const std::array<uint8_t, RSA_SIGNATURE_BYTES> block = expected_block(token);
    return opened == from_big_endian(block);
}
