/*
 * Builds the complete PNG in memory, then hands it to the disk in one write. encode_png lays out
 * the scan lines, frames them as a zlib stream and passes the results through put_chunk, which
 * adds length and CRC. Two checksums are involved: Adler-32 covers the raw scan lines inside the
 * stream, CRC-32 covers the chunk around it.
 */
#include "png_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

// Entry n is the byte n after eight steps of the bit-reversed CRC-32 division. For n = 128, seven
// plain shifts leave 1, and the eighth step yields 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> CRC_TABLE = make_crc_table();

// A stored deflate block carries at most this many bytes.
constexpr size_t STORED_BLOCK_MAX = 65535;

void put_u32_be(std::string& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xFF);
}

// The length counts `data` alone, while the CRC also covers the type. `type` must have four
// readable characters.
void put_chunk(std::string& out, const char* type, const std::string& data)
{
    put_u32_be(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put_u32_be(out, png_crc32(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

}  // namespace

uint32_t png_crc32(const uint8_t* data, size_t size, uint32_t crc)
{
    // Inverting on entry and exit lets an earlier result be passed in as `crc` to continue over
    // more data. Empty input returns `crc` unchanged.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = CRC_TABLE[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t zlib_adler32(const uint8_t* data, size_t size)
{
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < size; ++i) {
        // Reducing at each byte keeps both sums below 65521, so they fit the two 16-bit halves of
        // the result.
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

std::string encode_png(uint32_t width, uint32_t height, const uint8_t* rgb)
{
    // Each scan line is led by its filter type, 0 (none).
    std::string raw;
    raw.reserve(size_t{height} * (1 + size_t{width} * 3));
    for (uint32_t y = 0; y < height; ++y) {
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(rgb) + size_t{y} * width * 3, size_t{width} * 3);
    }

    std::string zlib = "\x78\x01";
    size_t at = 0;
    // The loop runs at least once, so an empty image still gets a final block of length 0. 72120
    // bytes give blocks of 65535 and 6585, the second marked last.
    do {
        size_t n = std::min(raw.size() - at, STORED_BLOCK_MAX);
        bool last = at + n == raw.size();
        zlib += static_cast<char>(last ? 1 : 0);
        zlib += static_cast<char>(n & 0xFF);
        zlib += static_cast<char>(n >> 8);
        zlib += static_cast<char>(~n & 0xFF);
        zlib += static_cast<char>((~n >> 8) & 0xFF);
        zlib.append(raw, at, n);
        at += n;
    } while (at < raw.size());
    put_u32_be(zlib, zlib_adler32(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));

    std::string header;
    put_u32_be(header, width);
    put_u32_be(header, height);
    header += "\x08\x02";       // 8 bits per sample, RGB
    header += std::string(3, '\0');  // deflate, adaptive filtering, no interlace

    std::string png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", zlib);
    put_chunk(png, "IEND", "");
    return png;
}

bool write_png(const char* path, uint32_t width, uint32_t height, const uint8_t* rgb)
{
    std::string png = encode_png(width, height, rgb);
    FILE* f = fopen(path, "wb");
    if (f == nullptr)
        return false;
    bool written = fwrite(png.data(), 1, png.size(), f) == png.size();
    // fclose comes first so that the file is closed even after a short write; its result matters
    // because buffered bytes may fail to reach the disk only then.
    return fclose(f) == 0 && written;
}
