// ZIP archives built byte by byte for the import tests: stored or deflated
// entries, names flagged UTF-8 or left in code page 437, directory entries,
// declared sizes that lie about the content, and a second central directory
// in the comment.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <map>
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

inline std::uint32_t read32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The archive (built with no comment) with a comment that holds a second
// central directory and its end record: a copy of the archive's own, where
// the record named `moved` points at the data of the record named `target`
// when both are given.
inline std::string with_second_directory(const std::string& archive, const std::string& moved = {},
                                         const std::string& target = {}) {
  const std::size_t end = archive.size() - 22;
  const std::uint32_t directory_size = read32(archive, end + 12);
  std::string directory = archive.substr(read32(archive, end + 16), directory_size);
  std::map<std::string, std::size_t> offset_fields;
  for (std::size_t at = 0; at < directory.size();) {
    const std::size_t name_length = static_cast<unsigned char>(directory[at + 28]);
    offset_fields[directory.substr(at + 46, name_length)] = at + 42;
    at += 46 + name_length;
  }
  if (!moved.empty()) directory.replace(offset_fields.at(moved), 4, directory.substr(offset_fields.at(target), 4));
  // Its end record: the archive's own, but for where the directory lies.
  std::string comment = directory + archive.substr(end, 16);
  put32(comment, static_cast<std::uint32_t>(archive.size()));
  put16(comment, 0);
  std::string out = archive.substr(0, archive.size() - 2);
  put16(out, static_cast<std::uint32_t>(comment.size()));
  return out + comment;
}

}  // namespace corvanthel::testing
