// ZIP archives built byte by byte for the import tests: stored or deflated
// entries, names flagged UTF-8 or left in code page 437, directory entries,
// and declared sizes that lie about the content.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvanthel::testing {

struct ZipEntrySpec {
  std::string name;
  std::string content;
  bool deflate = true;
  bool utf8_name = true;
  std::optional<std::uint32_t> declared_size{};  // none: the true size
  // An earlier entry whose data this entry's directory record points at
  // (its own content unused): one entry under several names.
  std::optional<std::size_t> data_of{};
};

inline void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// The raw deflate stream (no zlib header) of a content, as a ZIP entry holds
// it, at a compression level and a memory level.
inline std::string raw_deflate(const std::string& content, int level = Z_DEFAULT_COMPRESSION,
                               int memory_level = 8) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, memory_level, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&stream, content.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

inline std::string zip_archive(const std::vector<ZipEntrySpec>& entries) {
  std::string out;
  std::string directory;
  std::vector<std::uint32_t> offsets;
  for (const ZipEntrySpec& named : entries) {
    const ZipEntrySpec entry = named.data_of ? ZipEntrySpec{named.name, entries[*named.data_of].content,
                                                            entries[*named.data_of].deflate, named.utf8_name}
                                             : named;
    const std::uint32_t offset = named.data_of ? offsets[*named.data_of] : static_cast<std::uint32_t>(out.size());
    offsets.push_back(offset);
    const std::string data = entry.deflate ? raw_deflate(entry.content) : entry.content;
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
              static_cast<uInt>(entry.content.size())));
    const std::uint32_t size = entry.declared_size.value_or(
        static_cast<std::uint32_t>(entry.content.size()));
    const std::uint32_t flags = entry.utf8_name ? 0x0800 : 0;
    const std::uint32_t method = entry.deflate ? 8 : 0;
    auto header = [&](std::string& to, bool central) {
      put32(to, central ? 0x02014b50 : 0x04034b50);
      if (central) put16(to, 20);
      put16(to, 20);
      put16(to, flags);
      put16(to, method);
      put16(to, 0);
      put16(to, 0x21);
      put32(to, crc);
      put32(to, static_cast<std::uint32_t>(data.size()));
      put32(to, size);
      put16(to, static_cast<std::uint32_t>(entry.name.size()));
      put16(to, 0);
      if (central) {
        put16(to, 0);
        put16(to, 0);
        put16(to, 0);
        put32(to, 0);
        put32(to, offset);
      }
      to += entry.name;
    };
    if (!named.data_of) {
      header(out, false);
      out += data;
    }
    header(directory, true);
  }
  const std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace corvanthel::testing
