// Recognition of uploaded photos (part of the module storage::files).
//
// The bytes come from anyone who can upload, so nothing here trusts a length,
// an offset or a size read from them: every field is bounds-checked against
// the content before it is used, sizes are multiplied in 64 bits, and no pixel
// is ever decoded. Each format has a walker of its own that recognises the
// signature and verifies the structure the way a careful reader would (PNG:
// every chunk and its CRC up to IEND; JPEG: every marker segment up to the
// first scan; GIF: every block up to the end of the first image; WebP: the
// RIFF container and its chunks). Only content that a walker accepts is shown
// to the image libraries, whose header readers must then agree on the size.
#include <stb_image.h>
#include <webp/decode.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/storage/files.hpp"

namespace corvanthel::storage::files {

const std::vector<std::pair<std::string, std::string>> PHOTO_FORMAT_SUFFIXES = {
    {"JPEG", ".jpg"}, {"PNG", ".png"}, {"WEBP", ".webp"}, {"GIF", ".gif"}};

namespace detail {

namespace {

// A position in the content that refuses every read past its end.
class Cursor {
 public:
  explicit Cursor(std::string_view data, std::size_t position = 0)
      : data_(data), position_(position) {}

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return data_.size() - position_; }
  bool has(std::uint64_t count) const { return count <= remaining(); }

  // Each reader returns false, and moves nothing, when the bytes are missing.
  bool byte(std::uint8_t& out) {
    if (!has(1)) return false;
    out = static_cast<std::uint8_t>(data_[position_++]);
    return true;
  }
  bool big_endian(std::size_t width, std::uint64_t& out) {
    if (!has(width)) return false;
    out = 0;
    for (std::size_t i = 0; i < width; ++i) {
      out = (out << 8) | static_cast<std::uint8_t>(data_[position_ + i]);
    }
    position_ += width;
    return true;
  }
  bool little_endian(std::size_t width, std::uint64_t& out) {
    if (!has(width)) return false;
    out = 0;
    for (std::size_t i = width; i-- > 0;) {
      out = (out << 8) | static_cast<std::uint8_t>(data_[position_ + i]);
    }
    position_ += width;
    return true;
  }
  bool bytes(std::uint64_t count, std::string_view& out) {
    if (!has(count)) return false;
    out = data_.substr(position_, static_cast<std::size_t>(count));
    position_ += static_cast<std::size_t>(count);
    return true;
  }
  bool skip(std::uint64_t count) {
    if (!has(count)) return false;
    position_ += static_cast<std::size_t>(count);
    return true;
  }

 private:
  std::string_view data_;
  std::size_t position_;
};

std::uint8_t at(std::string_view data, std::size_t index) {
  return static_cast<std::uint8_t>(data[index]);
}

// ---------------------------------------------------------------------------
// PNG

constexpr std::string_view PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);
constexpr std::uint64_t PNG_MAXIMUM_LENGTH = 0x7FFFFFFF;

bool png_bit_depth_allowed(std::uint8_t colour_type, std::uint8_t depth) {
  switch (colour_type) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

std::optional<ImageHeader> png_header(std::string_view data) {
  Cursor cursor(data, PNG_SIGNATURE.size());
  ImageHeader header{"PNG", 0, 0};
  std::uint8_t colour_type = 0;
  bool first = true;
  bool palette = false;
  bool image_data = false;
  while (true) {
    std::uint64_t length = 0;
    std::string_view type;
    std::string_view body;
    std::uint64_t stored_crc = 0;
    const std::size_t type_start = cursor.position() + 4;
    if (!cursor.big_endian(4, length) || length > PNG_MAXIMUM_LENGTH) return std::nullopt;
    if (!cursor.bytes(4, type) || !cursor.bytes(length, body) ||
        !cursor.big_endian(4, stored_crc)) {
      return std::nullopt;  // truncated before IEND
    }
    for (char c : type) {
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      if (!letter) return std::nullopt;
    }
    // The CRC covers the type and the data.
    const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0),
                              reinterpret_cast<const Bytef*>(data.data() + type_start),
                              static_cast<uInt>(4 + length));
    if (crc != stored_crc) return std::nullopt;

    if (first != (type == "IHDR")) return std::nullopt;
    if (type == "IHDR") {
      if (length != 13) return std::nullopt;
      Cursor fields(body);
      std::uint64_t width = 0, height = 0;
      std::uint8_t depth = 0, compression = 0, filter = 0, interlace = 0;
      fields.big_endian(4, width);
      fields.big_endian(4, height);
      fields.byte(depth);
      fields.byte(colour_type);
      fields.byte(compression);
      fields.byte(filter);
      fields.byte(interlace);
      if (width == 0 || height == 0 || width > PNG_MAXIMUM_LENGTH || height > PNG_MAXIMUM_LENGTH ||
          !png_bit_depth_allowed(colour_type, depth) || compression != 0 || filter != 0 ||
          interlace > 1) {
        return std::nullopt;
      }
      header.width = width;
      header.height = height;
      first = false;
    } else if (type == "PLTE") {
      if (image_data || length == 0 || length % 3 != 0 || length > 3 * 256) return std::nullopt;
      palette = true;
    } else if (type == "IDAT") {
      // An indexed picture without its palette cannot be shown.
      if (colour_type == 3 && !palette) return std::nullopt;
      image_data = true;
    } else if (type == "IEND") {
      if (length != 0 || !image_data) return std::nullopt;
      return header;
    }
  }
}

// ---------------------------------------------------------------------------
// JPEG

bool is_start_of_frame(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// A DHT segment: tables of a class (0 or 1) and a number (0 to 3), each with
// its sixteen code counts and as many symbols as they add up to, at most 256,
// filling the segment exactly. (Table readers index fixed arrays by these
// counts, so the counts are checked before any reader sees them.)
bool valid_huffman_tables(std::string_view segment) {
  Cursor cursor(segment);
  if (cursor.remaining() == 0) return false;
  while (cursor.remaining() > 0) {
    std::uint8_t selector = 0;
    std::string_view counts;
    if (!cursor.byte(selector) || (selector >> 4) > 1 || (selector & 0x0F) > 3 ||
        !cursor.bytes(16, counts)) {
      return false;
    }
    std::uint64_t symbols = 0;
    for (char count : counts) symbols += static_cast<std::uint8_t>(count);
    if (symbols > 256 || !cursor.skip(symbols)) return false;
  }
  return true;
}

// A DQT segment: tables of 64 values of 8 bits (precision 0) or 16 bits
// (precision 1), numbered 0 to 3, filling the segment exactly.
bool valid_quantization_tables(std::string_view segment) {
  Cursor cursor(segment);
  if (cursor.remaining() == 0) return false;
  while (cursor.remaining() > 0) {
    std::uint8_t selector = 0;
    if (!cursor.byte(selector) || (selector >> 4) > 1 || (selector & 0x0F) > 3 ||
        !cursor.skip((selector >> 4) == 0 ? 64 : 128)) {
      return false;
    }
  }
  return true;
}

std::optional<ImageHeader> jpeg_header(std::string_view data) {
  Cursor cursor(data, 2);  // after SOI
  std::optional<ImageHeader> frame;
  while (true) {
    std::uint8_t byte = 0;
    if (!cursor.byte(byte) || byte != 0xFF) return std::nullopt;
    std::uint8_t marker = 0xFF;
    while (marker == 0xFF) {  // fill bytes before a marker
      if (!cursor.byte(marker)) return std::nullopt;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    // A byte-stuffing zero, a second SOI, the end of the image before any
    // scan, and the reserved markers are all broken structure here.
    if (marker < 0xC0 || marker == 0xD8 || marker == 0xD9) return std::nullopt;
    std::uint64_t length = 0;
    std::string_view segment;
    if (!cursor.big_endian(2, length) || length < 2 || !cursor.bytes(length - 2, segment)) {
      return std::nullopt;
    }
    if (marker == 0xC4 && !valid_huffman_tables(segment)) return std::nullopt;
    if (marker == 0xDB && !valid_quantization_tables(segment)) return std::nullopt;
    if (marker == 0xDD && segment.size() != 2) return std::nullopt;  // restart interval
    if (is_start_of_frame(marker)) {
      if (frame || segment.size() < 6) return std::nullopt;
      const std::uint8_t precision = at(segment, 0);
      const std::uint64_t height = (std::uint64_t{at(segment, 1)} << 8) | at(segment, 2);
      const std::uint64_t width = (std::uint64_t{at(segment, 3)} << 8) | at(segment, 4);
      const std::uint8_t components = at(segment, 5);
      if (precision == 0 || width == 0 || height == 0) return std::nullopt;
      if (components != 1 && components != 3 && components != 4) return std::nullopt;
      if (segment.size() != 6 + 3 * std::size_t{components}) return std::nullopt;
      for (std::size_t i = 0; i < components; ++i) {
        const std::uint8_t sampling = at(segment, 6 + 3 * i + 1);
        const std::uint8_t table = at(segment, 6 + 3 * i + 2);
        const int horizontal = sampling >> 4, vertical = sampling & 0x0F;
        if (horizontal < 1 || horizontal > 4 || vertical < 1 || vertical > 4 || table > 3) {
          return std::nullopt;
        }
      }
      frame = ImageHeader{"JPEG", width, height};
    } else if (marker == 0xDA) {  // start of scan: the header ends here
      if (!frame || segment.empty()) return std::nullopt;
      const std::uint8_t components = at(segment, 0);
      if (components < 1 || components > 4 || segment.size() != 4 + 2 * std::size_t{components}) {
        return std::nullopt;
      }
      // The entropy-coded data follows; like the usual readers, a file cut
      // short after this point is still taken as a JPEG.
      return frame;
    }
  }
}

// ---------------------------------------------------------------------------
// GIF

bool skip_sub_blocks(Cursor& cursor) {
  while (true) {
    std::uint8_t size = 0;
    if (!cursor.byte(size)) return false;
    if (size == 0) return true;
    if (!cursor.skip(size)) return false;
  }
}

std::optional<ImageHeader> gif_header(std::string_view data) {
  Cursor cursor(data, 6);  // after "GIF87a" / "GIF89a"
  std::uint64_t screen_width = 0, screen_height = 0;
  std::uint8_t flags = 0, background = 0, aspect = 0;
  if (!cursor.little_endian(2, screen_width) || !cursor.little_endian(2, screen_height) ||
      !cursor.byte(flags) || !cursor.byte(background) || !cursor.byte(aspect)) {
    return std::nullopt;
  }
  if ((flags & 0x80) != 0 && !cursor.skip(3u << ((flags & 0x07) + 1))) return std::nullopt;
  while (true) {
    std::uint8_t introducer = 0;
    if (!cursor.byte(introducer)) return std::nullopt;  // no image before the end
    if (introducer == 0x21) {  // extension: a label, then sub-blocks
      if (!cursor.skip(1) || !skip_sub_blocks(cursor)) return std::nullopt;
    } else if (introducer == 0x2C) {  // the first image
      std::uint64_t left = 0, top = 0, width = 0, height = 0;
      std::uint8_t image_flags = 0, code_size = 0;
      if (!cursor.little_endian(2, left) || !cursor.little_endian(2, top) ||
          !cursor.little_endian(2, width) || !cursor.little_endian(2, height) ||
          !cursor.byte(image_flags)) {
        return std::nullopt;
      }
      if ((image_flags & 0x80) != 0 && !cursor.skip(3u << ((image_flags & 0x07) + 1))) {
        return std::nullopt;
      }
      if (!cursor.byte(code_size) || code_size < 1 || code_size > 11) return std::nullopt;
      // The whole first image must be there: a file cut inside it is broken.
      if (!skip_sub_blocks(cursor)) return std::nullopt;
      // A frame reaching past the logical screen enlarges the picture that a
      // viewer must hold; the larger extent is the size that counts.
      const std::uint64_t canvas_width = std::max(screen_width, left + width);
      const std::uint64_t canvas_height = std::max(screen_height, top + height);
      if (canvas_width == 0 || canvas_height == 0) return std::nullopt;
      return ImageHeader{"GIF", canvas_width, canvas_height};
    } else {
      return std::nullopt;  // the trailer before any image, or no block at all
    }
  }
}

// ---------------------------------------------------------------------------
// WebP

std::optional<ImageHeader> webp_header(std::string_view data) {
  Cursor cursor(data, 4);  // after "RIFF"
  std::uint64_t riff_size = 0;
  std::string_view form;
  if (!cursor.little_endian(4, riff_size) || !cursor.bytes(4, form) || form != "WEBP") {
    return std::nullopt;
  }
  // The container must hold at least one chunk header and be all there.
  if (riff_size < 12 || riff_size > data.size() - 8) return std::nullopt;
  const std::string_view container = data.substr(0, static_cast<std::size_t>(8 + riff_size));
  Cursor chunks(container, 12);
  std::string_view first;
  bool extended = false, animated = false, image = false, frames = false;
  std::uint64_t canvas_width = 0, canvas_height = 0;
  while (chunks.remaining() > 0) {
    std::string_view fourcc;
    std::uint64_t size = 0;
    std::string_view payload;
    if (!chunks.bytes(4, fourcc) || !chunks.little_endian(4, size) || !chunks.bytes(size, payload)) {
      return std::nullopt;
    }
    // Chunks are padded to an even size; the last one may end the file without it.
    if ((size & 1) != 0 && chunks.remaining() > 0 && !chunks.skip(1)) return std::nullopt;
    if (first.empty()) {
      first = fourcc;
      if (fourcc == "VP8X") {
        if (payload.size() < 10) return std::nullopt;
        extended = true;
        animated = (at(payload, 0) & 0x02) != 0;
        canvas_width = 1 + (std::uint64_t{at(payload, 4)} | std::uint64_t{at(payload, 5)} << 8 |
                            std::uint64_t{at(payload, 6)} << 16);
        canvas_height = 1 + (std::uint64_t{at(payload, 7)} | std::uint64_t{at(payload, 8)} << 8 |
                             std::uint64_t{at(payload, 9)} << 16);
      } else if (fourcc != "VP8 " && fourcc != "VP8L") {
        return std::nullopt;
      }
    }
    if (fourcc == "VP8 " || fourcc == "VP8L") image = true;
    if (fourcc == "ANMF") frames = true;
  }
  if (first.empty() || (animated ? !frames : !image)) return std::nullopt;
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(container.data()), container.size(),
                      &features) != VP8_STATUS_OK ||
      features.width <= 0 || features.height <= 0) {
    return std::nullopt;
  }
  const auto width = static_cast<std::uint64_t>(features.width);
  const auto height = static_cast<std::uint64_t>(features.height);
  if (extended && (width != canvas_width || height != canvas_height)) return std::nullopt;
  return ImageHeader{"WEBP", width, height};
}

// The longest side that the decoder library reads at all (its default cap).
constexpr std::uint64_t LIBRARY_MAXIMUM_SIDE = std::uint64_t{1} << 24;

// The size that the decoder library itself reads from the header, which must
// agree with the walker's.
bool library_agrees(std::string_view data, std::uint64_t width, std::uint64_t height) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return false;
  int library_width = 0, library_height = 0, components = 0;
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(data.data()),
                            static_cast<int>(data.size()), &library_width, &library_height,
                            &components) == 0) {
    return false;
  }
  return static_cast<std::uint64_t>(library_width) == width &&
         static_cast<std::uint64_t>(library_height) == height;
}

}  // namespace

std::optional<ImageHeader> read_image_header(std::string_view content) {
  if (content.starts_with(PNG_SIGNATURE)) {
    auto header = png_header(content);
    // The library's header reader refuses a side longer than its own decoding
    // cap, which says nothing of the file: such a picture, whose checksummed
    // header the walker has verified, is judged by the pixel limit alone.
    if (header && header->width <= LIBRARY_MAXIMUM_SIDE && header->height <= LIBRARY_MAXIMUM_SIDE &&
        !library_agrees(content, header->width, header->height)) {
      return std::nullopt;
    }
    return header;
  }
  if (content.size() >= 3 && at(content, 0) == 0xFF && at(content, 1) == 0xD8 &&
      at(content, 2) == 0xFF) {
    auto header = jpeg_header(content);
    if (header && !library_agrees(content, header->width, header->height)) return std::nullopt;
    return header;
  }
  if (content.starts_with("GIF87a") || content.starts_with("GIF89a")) {
    auto header = gif_header(content);
    if (!header) return std::nullopt;
    // The library reads the logical screen only.
    const std::uint64_t screen_width = at(content, 6) | std::uint64_t{at(content, 7)} << 8;
    const std::uint64_t screen_height = at(content, 8) | std::uint64_t{at(content, 9)} << 8;
    if (!library_agrees(content, screen_width, screen_height)) return std::nullopt;
    return header;
  }
  if (content.size() >= 12 && content.starts_with("RIFF") && content.substr(8, 4) == "WEBP") {
    return webp_header(content);
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<std::string> detect_photo_suffix(std::string_view content,
                                               std::optional<std::uint64_t> pixel_limit) {
  const std::optional<detail::ImageHeader> header = detail::read_image_header(content);
  if (!header) return std::nullopt;
  // Both sides are below 2^32, so the product fits in 64 bits.
  if (pixel_limit && header->width * header->height > *pixel_limit) return std::nullopt;
  for (const auto& [format, suffix] : PHOTO_FORMAT_SUFFIXES) {
    if (format == header->format) return suffix;
  }
  return std::nullopt;
}

}  // namespace corvanthel::storage::files
