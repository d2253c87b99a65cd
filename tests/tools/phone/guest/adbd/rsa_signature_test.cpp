#include "rsa_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adb_keys.h"
#include "device_root.h"
#include "files.h"

namespace {

std::string fixture(const std::string& name) { return read_file(std::string(ADBD_FIXTURES) + "/" + name); }

std::vector<uint8_t> fixture_bytes(const std::string& name)
{
    const std::string hex = fixture(name);
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at + 1 < hex.size() && hex[at] != '\n'; at += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
    return bytes;
}

RsaPublicKey key_of(const std::string& name)
{
    RsaPublicKey key;
    EXPECT_TRUE(parse_adb_key(fixture(name).c_str(), key)) << name;
    return key;
}

// What a signature opens to: 00 01 FF...FF 00, SHA-1's DigestInfo, the token.
std::vector<uint8_t> padded_token(const std::vector<uint8_t>& token)
{
    const std::vector<uint8_t> digest_info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                              0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    std::vector<uint8_t> block = {0x00, 0x01};
    block.resize(RSA_SIGNATURE_BYTES - digest_info.size() - token.size() - 1, 0xff);
    block.push_back(0x00);
    block.insert(block.end(), digest_info.begin(), digest_info.end());
    block.insert(block.end(), token.begin(), token.end());
    return block;
}

// The two 2048-bit keys and their signatures of token.hex (make_fixtures.py).
struct SignedKey {
    const char* key;
    const char* signature;
};
constexpr SignedKey SIGNED_KEYS[] = {
    {"adbkey.pub", "adbkey.sig.hex"},        // adb keygen, exponent 65537
    {"adbkey_e3.pub", "adbkey_e3.sig.hex"},  // exponent 3
};

TEST(RsaSignature, EachKeyAcceptsItsOwnSignatureOfTheToken)
{
    const std::vector<uint8_t> token = fixture_bytes("token.hex");
    ASSERT_EQ(token.size(), AUTH_TOKEN_SIZE);
    for (const SignedKey& signed_key : SIGNED_KEYS) {
        const RsaPublicKey key = key_of(signed_key.key);
        EXPECT_TRUE(rsa_key_usable(key)) << signed_key.key;
        EXPECT_TRUE(rsa_signature_valid(key, token, fixture_bytes(signed_key.signature))) << signed_key.key;
    }
}

TEST(RsaSignature, AnyChangeOfTheSignatureTheTokenOrTheKeyIsRefused)
{
    struct Change {
        const char* what;
        void (*apply)(RsaPublicKey& key, std::vector<uint8_t>& token, std::vector<uint8_t>& signature);
    };
    const Change changes[] = {
        {"the signature's first bit", [](auto&, auto&, auto& s) { s[0] ^= 0x80; }},
        {"a bit in the middle of the signature", [](auto&, auto&, auto& s) { s[128] ^= 0x08; }},
        {"the signature's last bit", [](auto&, auto&, auto& s) { s[255] ^= 0x01; }},
        {"the token's last bit", [](auto&, auto& t, auto&) { t[19] ^= 0x01; }},
        {"a signature one byte short", [](auto&, auto&, auto& s) { s.pop_back(); }},
        {"a signature one byte long", [](auto&, auto&, auto& s) { s.push_back(0); }},
        {"a signature of all ones, above the modulus", [](auto&, auto&, auto& s) { s.assign(s.size(), 0xff); }},
        {"a signature of zero", [](auto&, auto&, auto& s) { s.assign(s.size(), 0); }},
        {"a token one byte short", [](auto&, auto& t, auto&) { t.pop_back(); }},
        {"a word of the modulus", [](auto& k, auto&, auto&) { k.n[10] ^= 1; }},
        {"n0inv, which then fits no modulus", [](auto& k, auto&, auto&) { k.n0inv += 1; }},
        {"rr above the modulus", [](auto& k, auto&, auto&) { k.rr = k.n, k.rr[0] += 1; }},
        {"an exponent adb never uses", [](auto& k, auto&, auto&) { k.exponent = 5; }},
        {"exponent 1, with the padded token itself as the signature",
         [](auto& k, auto& t, auto& s) {
             k.exponent = 1;
             s = padded_token(t);
         }},
    };
    for (const SignedKey& signed_key : SIGNED_KEYS) {
        for (const Change& change : changes) {
            RsaPublicKey key = key_of(signed_key.key);
            std::vector<uint8_t> token = fixture_bytes("token.hex");
            std::vector<uint8_t> signature = fixture_bytes(signed_key.signature);
            change.apply(key, token, signature);
            EXPECT_FALSE(rsa_signature_valid(key, token, signature)) << signed_key.key << ": " << change.what;
        }
    }
    // Each key refuses the other's signature.
    const std::vector<uint8_t> token = fixture_bytes("token.hex");
    EXPECT_FALSE(rsa_signature_valid(key_of("adbkey.pub"), token, fixture_bytes("adbkey_e3.sig.hex")));
    EXPECT_FALSE(rsa_signature_valid(key_of("adbkey_e3.pub"), token, fixture_bytes("adbkey.sig.hex")));
}

TEST(AdbKeyLine, OnlyTheBase64OfA2048BitKeyIsAKey)
{
    const std::string line = fixture("adbkey.pub");
    const std::string base64 = line.substr(0, line.find(' '));
    std::string bad_letter = base64;
    bad_letter[100] = '*';
    std::string early_padding = base64;
    early_padding[100] = '=';
    struct Case {
        std::string line;
        bool key;
    };
    const Case cases[] = {
        {line, true},
        {base64, true},
        {base64 + "\r\n", true},
        {base64 + "\tcomment\n", true},
        {fixture("adbkey_1024.pub"), false},  // 32 words
        {base64.substr(0, base64.size() - 4) + " comment\n", false},
        {base64.substr(0, base64.size() - 1) + " comment\n", false},
        {base64 + "AAAA comment\n", false},
        {bad_letter, false},
        {early_padding, false},
        {"", false},
        {"\n", false},
        {"# " + line, false},
    };
    for (const Case& c : cases) {
        RsaPublicKey key;
        EXPECT_EQ(parse_adb_key(c.line.c_str(), key), c.key) << c.line;
    }
}

TEST(AdbKeys, ASignatureByAnyKeyOfTheFileIsAccepted)
{
    DeviceRoot root;
    const std::vector<uint8_t> token = fixture_bytes("token.hex");
    const std::vector<uint8_t> by_adbkey = fixture_bytes("adbkey.sig.hex");
    const std::vector<uint8_t> by_e3 = fixture_bytes("adbkey_e3.sig.hex");
    std::vector<uint8_t> flipped = by_adbkey;
    flipped[200] ^= 0x10;

    EXPECT_FALSE(adb_keys_accept(token, by_adbkey)) << "no file";
    root.write(ADB_KEYS_PATH,
               "not a key\n\n" + fixture("adbkey_1024.pub") + fixture("adbkey_e3.pub") + fixture("adbkey.pub"));
    EXPECT_TRUE(adb_keys_accept(token, by_adbkey));
    EXPECT_TRUE(adb_keys_accept(token, by_e3));
    EXPECT_FALSE(adb_keys_accept(token, flipped));
}

TEST(AdbKeys, TheTailOfALineTooLongToReadIsNoKey)
{
    DeviceRoot root;
    // Longer than the line buffer, so that the key's text would start a
    // read of its own.
    root.write(ADB_KEYS_PATH, std::string(4095, 'x') + fixture("adbkey.pub"));
    EXPECT_FALSE(adb_keys_accept(fixture_bytes("token.hex"), fixture_bytes("adbkey.sig.hex")));
    root.write(ADB_KEYS_PATH, std::string(4095, 'x') + "\n" + fixture("adbkey.pub"));
    EXPECT_TRUE(adb_keys_accept(fixture_bytes("token.hex"), fixture_bytes("adbkey.sig.hex")));
}

}  // namespace
