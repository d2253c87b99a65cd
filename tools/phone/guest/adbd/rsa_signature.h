// The check of an adb host's answer to our token: an RSA PKCS#1 v1.5
// signature of the 20-byte token as if it were a SHA-1 digest, by a 2048-bit
// key in the form adb keeps its public keys in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t RSA_WORDS = 64;  // 2048 bits
inline constexpr size_t RSA_SIGNATURE_BYTES = RSA_WORDS * 4;
inline constexpr size_t AUTH_TOKEN_SIZE = 20;

// Every number is little-endian words, the least significant first. The key
// carries its own Montgomery constants, so the check needs no division.
struct RsaPublicKey {
    uint32_t n0inv = 0;                    // -1 / n[0] mod 2^32
    std::array<uint32_t, RSA_WORDS> n{};   // the modulus
    std::array<uint32_t, RSA_WORDS> rr{};  // R^2 mod n, R = 2^2048
    uint32_t exponent = 0;
};

// Whether the key's constants agree with its modulus and its exponent is one
// adb uses (65537, or 3 from old hosts). A key that fails this accepts nothing.
bool rsa_key_usable(const RsaPublicKey& key);

// Whether `signature` (big-endian, RSA_SIGNATURE_BYTES) signs `token`
// (AUTH_TOKEN_SIZE bytes) with `key`.
bool rsa_signature_valid(const RsaPublicKey& key, std::span<const uint8_t> token, std::span<const uint8_t> signature);
