// A minimal PNG encoder for looking at drawn frames: 8-bit RGB, no filter,
// the image data in stored (uncompressed) deflate blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

uint32_t png_crc32(const uint8_t* data, size_t size, uint32_t crc = 0);
uint32_t zlib_adler32(const uint8_t* data, size_t size);

// The PNG file of a `width` x `height` image given as rows of R, G, B bytes.
std::string encode_png(uint32_t width, uint32_t height, const uint8_t* rgb);

// encode_png into `path`; false when the file cannot be written.
bool write_png(const char* path, uint32_t width, uint32_t height, const uint8_t* rgb);
