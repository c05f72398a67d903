// Small real images for the tests, made in memory: PNG and JPEG by the image
// library's writers, WebP by libwebp's encoder, GIF and the headers that lie
// about their size assembled byte by byte (with correct checksums, so that only
// what a case changes is wrong).
#pragma once

#include <stb_image_write.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace corvanthel::testing::images {

inline std::vector<unsigned char> gradient(int width, int height, int channels) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * channels));
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 37);
  return pixels;
}

inline void append_to_string(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

inline std::string png(int width = 3, int height = 2) {
  std::string out;
  auto pixels = gradient(width, height, 3);
  stbi_write_png_to_func(append_to_string, &out, width, height, 3, pixels.data(), width * 3);
  return out;
}

inline std::string jpeg(int width = 8, int height = 8) {
  std::string out;
  auto pixels = gradient(width, height, 3);
  stbi_write_jpg_to_func(append_to_string, &out, width, height, 3, pixels.data(), 90);
  return out;
}

inline std::string webp(bool lossless, int width = 4, int height = 3) {
  auto pixels = gradient(width, height, 3);
  std::uint8_t* output = nullptr;
  std::size_t size = lossless
                         ? WebPEncodeLosslessRGB(pixels.data(), width, height, width * 3, &output)
                         : WebPEncodeRGB(pixels.data(), width, height, width * 3, 80, &output);
  std::string out(reinterpret_cast<const char*>(output), size);
  WebPFree(output);
  return out;
}

inline void put16le(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
inline void put16be(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}
inline void put32be(std::string& out, std::uint32_t value) {
  put16be(out, value >> 16);
  put16be(out, value & 0xFFFF);
}

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

// A GIF89a with a two-colour global table and one frame of one pixel, whose
// logical screen and frame sizes may be chosen.
inline std::string gif(std::uint32_t screen_width = 1, std::uint32_t screen_height = 1,
                       std::uint32_t frame_width = 1, std::uint32_t frame_height = 1) {
  std::string out = "GIF89a";
  put16le(out, screen_width);
  put16le(out, screen_height);
  out += bytes({0x80, 0x00, 0x00});                    // global table of 2 colours
  out += bytes({0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF});  // black, white
  out += bytes({0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});  // graphic control
  out.push_back(0x2C);
  put16le(out, 0);
  put16le(out, 0);
  put16le(out, frame_width);
  put16le(out, frame_height);
  out.push_back(0x00);
  out += bytes({0x02, 0x02, 0x44, 0x01, 0x00});  // LZW data of one pixel
  out.push_back(0x3B);
  return out;
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
  std::string out;
  put32be(out, static_cast<std::uint32_t>(data.size()));
  std::string typed = type + data;
  out += typed;
  put32be(out, static_cast<std::uint32_t>(
                   ::crc32(0L, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
  return out;
}

// A grey PNG whose header states any size, with one small (valid zlib) IDAT:
// its structure verifies, its pixels were never there to decode.
inline std::string png_with_size(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  put32be(ihdr, width);
  put32be(ihdr, height);
  ihdr += bytes({8, 0, 0, 0, 0});
  std::string idat = bytes({0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) +
         png_chunk("IEND", "");
}

// A baseline JPEG header (SOF0 with three components, one scan) stating any
// size, followed by a few bytes of scan data and the end marker.
inline std::string jpeg_with_size(std::uint32_t width, std::uint32_t height) {
  std::string out = bytes({0xFF, 0xD8});
  out += bytes({0xFF, 0xC0});
  put16be(out, 17);
  out.push_back(8);
  put16be(out, height);
  put16be(out, width);
  out += bytes({3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1});
  out += bytes({0xFF, 0xDA});
  put16be(out, 12);
  out += bytes({3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
  out += bytes({0x12, 0x34, 0x56, 0xFF, 0xD9});
  return out;
}

}  // namespace corvanthel::testing::images
