/*
 * Checks the encoder by taking its output apart again with small independent readers. chunks_of
 * splits the file and verifies the CRCs, inflate_stored unwraps the IDAT data and verifies the
 * Adler-32, and the result is compared with scan lines built by hand. Both readers call the
 * encoder's own checksum functions, so a separate test pins those to known values.
 */
#include "png_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The casts to uint8_t come before the shifts because a plain char may be signed, and a byte such
// as 0x89 would otherwise spread its sign over the higher bits.
uint32_t u32_be(const std::string& s, size_t at)
{
    return uint32_t{static_cast<uint8_t>(s[at])} << 24 | uint32_t{static_cast<uint8_t>(s[at + 1])} << 16 |
           uint32_t{static_cast<uint8_t>(s[at + 2])} << 8 | static_cast<uint8_t>(s[at + 3]);
}

uint32_t crc_of(const std::string& s)
{
    return png_crc32(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

struct Chunk {
    std::string type;
    std::string data;
};

// The chunks of a PNG file; fails the test on a bad signature or CRC.
std::vector<Chunk> chunks_of(const std::string& png)
{
    std::vector<Chunk> chunks;
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Twelve bytes are the smallest chunk: length, type and CRC around no data. IEND has exactly
    // that size.
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t length = u32_be(png, at);
        // Type and data are taken together because the CRC covers both; the length field counts
        // the data alone.
        std::string body = png.substr(at + 4, 4 + length);
        EXPECT_EQ(u32_be(png, at + 8 + length), crc_of(body)) << body.substr(0, 4);
        chunks.push_back({body.substr(0, 4), body.substr(4)});
        at += 12 + length;
    }
    return chunks;
}

// The bytes inside a zlib stream of stored blocks; fails on anything else.
std::string inflate_stored(const std::string& z)
{
    EXPECT_EQ(z.substr(0, 2), "\x78\x01");
    std::string out;
    size_t at = 2;
    bool last = false;
    while (!last && at + 5 <= z.size()) {
        uint8_t head = static_cast<uint8_t>(z[at]);
        // Bit 0 of the block's first byte marks the last block, bits 1 and 2 give its type, and 0
        // there means stored.
        EXPECT_EQ(head & 6, 0) << "not a stored block";
        last = head & 1;
        uint16_t len = static_cast<uint16_t>(static_cast<uint8_t>(z[at + 1]) | static_cast<uint8_t>(z[at + 2]) << 8);
        uint16_t nlen = static_cast<uint16_t>(static_cast<uint8_t>(z[at + 3]) | static_cast<uint8_t>(z[at + 4]) << 8);
        // ~ works on a promoted int, so the result is cut back to 16 bits before the comparison.
        EXPECT_EQ(static_cast<uint16_t>(~len), nlen);
        out += z.substr(at + 5, len);
        at += 5 + len;
    }
    EXPECT_TRUE(last);
    // Just the four Adler-32 bytes may follow the last block.
    EXPECT_EQ(at + 4, z.size());
    EXPECT_EQ(u32_be(z, at), zlib_adler32(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    return out;
}

TEST(PngWriter, ChecksumsMatchTheirStandardCheckValues)
{
    EXPECT_EQ(crc_of("123456789"), 0xCBF43926u);
    EXPECT_EQ(zlib_adler32(reinterpret_cast<const uint8_t*>("Wikipedia"), 9), 0x11E60398u);
}

TEST(PngWriter, EncodesRowsOfRgbInStoredBlocks)
{
    // 200 x 120 makes 72120 bytes of scan lines: two stored blocks.
    for (auto [width, height] : {std::pair<uint32_t, uint32_t>{2, 2}, {200, 120}}) {
        SCOPED_TRACE(width);
        std::vector<uint8_t> rgb(size_t{width} * height * 3);
        // The values wrap at 256. In the wide image a row has 600 bytes, so neighbouring rows
        // start 104 apart and a repeated or swapped neighbour would show.
        for (size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = static_cast<uint8_t>(i * 7);
        std::vector<Chunk> chunks = chunks_of(encode_png(width, height, rgb.data()));
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(chunks[0].type, "IHDR");
        EXPECT_EQ(u32_be(chunks[0].data, 0), width);
        EXPECT_EQ(u32_be(chunks[0].data, 4), height);
        // The explicit length keeps the three zero bytes, at which a plain C string would end.
        EXPECT_EQ(chunks[0].data.substr(8), std::string("\x08\x02\0\0\0", 5));
        EXPECT_EQ(chunks[1].type, "IDAT");
        EXPECT_EQ(chunks[2].type, "IEND");

        std::string expected;
        for (uint32_t y = 0; y < height; ++y) {
            expected += '\0';
            expected.append(reinterpret_cast<const char*>(rgb.data()) + y * width * 3, width * 3);
        }
        EXPECT_EQ(inflate_stored(chunks[1].data), expected);
    }
}

}  // namespace
