// The file and archive entry point of GEDCOM imports, the ZIP reader over a
// borrowed stream, and the media source over an open archive.
#include "corvanthel/importers/gedcom_archive.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <stdexcept>

#include "corvanthel/importers/gedcom_import.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::importers::gedcom_archive {

namespace models = corvanthel::domain::models;

namespace {

constexpr std::string_view UNREADABLE_ARCHIVE = "Archive .zip illisible.";
// Two central directories of one archive that tell other entries or put
// them elsewhere: which one a reader takes is not certain.
constexpr std::string_view CONTRADICTORY_DIRECTORIES =
    "Archive .zip illisible : ses répertoires centraux se contredisent.";
constexpr std::size_t READ_CHUNK_BYTES = 1 << 16;
// Media limits are reported in whole units of this size, so the division in media_too_large rounds
// down: 26214400 bytes read as "25 Mo".
constexpr std::uint64_t BYTES_PER_MEGABYTE = 1048576;

std::string media_too_large(std::uint64_t maximum_bytes) {
  return "fichier trop volumineux (maximum " + std::to_string(maximum_bytes / BYTES_PER_MEGABYTE) +
         " Mo)";
}

// The view returned points into the argument, which therefore has to outlive it. A path that went
// through normalize has no trailing slash, so the result is empty only when the whole path is.
std::string_view last_component(std::string_view normalized) {
  const std::size_t slash = normalized.rfind('/');
  return slash == std::string_view::npos ? normalized : normalized.substr(slash + 1);
}

// The last component without its last extension (a dot that is neither its
// first nor its last character).
std::string stem_of(std::string_view normalized) {
  // "export/family.v2.ged" gives "family.v2", while ".ged" and "family." come back whole because
  // their dot is the first or the last character of the name.
  const std::string_view name = last_component(normalized);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string(name);
  return std::string(name.substr(0, dot));
}

// At most `limit` bytes of the stream, and whether more were there.
std::string read_capped(std::istream& stream, std::uint64_t limit) {
  std::string content;
  std::vector<char> chunk(1 << 20);
  // Truncation is not reported separately: a caller passes one byte more than it accepts and
  // compares the size of the result with its own limit.
  while (content.size() < limit) {
    // The last request shrinks to what is left of the limit. With a limit of 1048577, the first
    // round asks for 1048576 bytes and the second for one.
    const std::uint64_t wanted = std::min<std::uint64_t>(chunk.size(), limit - content.size());
    stream.read(chunk.data(), static_cast<std::streamsize>(wanted));
    const std::streamsize got = stream.gcount();
    if (got > 0) content.append(chunk.data(), static_cast<std::size_t>(got));
    if (stream.bad()) throw std::ios_base::failure("reading the uploaded file failed");
    // A short read that is not a stream error means the end of the stream, so no further round is
    // tried.
    if (static_cast<std::uint64_t>(got) < wanted) break;
  }
  return content;
}

// The stream as a libzip source: read-only, seekable, never closed here.
struct StreamSource {
  // Borrowed from the caller of ZipArchive, who has to keep it alive for as long as the archive is
  // open.
  std::istream* stream = nullptr;
  std::uint64_t size = 0;
  // Where libzip believes it is reading. It is kept apart from the stream's own position so that
  // the stream can be moved for other reads and put back afterwards.
  std::uint64_t position = 0;
  zip_error_t error;
};

// Serves each request of libzip from the StreamSource given as state. A failure is stored in
// source->error and answered with -1; libzip then fetches the details with ZIP_SOURCE_ERROR.
zip_int64_t stream_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* source = static_cast<StreamSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      // The flags go first: seekg does nothing on a stream whose failbit is still set by an
      // earlier read that ran into the end.
      source->stream->clear();
      source->stream->seekg(0);
      source->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      source->stream->read(static_cast<char*>(data), static_cast<std::streamsize>(length));
      const std::streamsize got = source->stream->gcount();
      // The bad flag has to be looked at before the clear() below wipes it. Reaching the end is no
      // error here: the bytes obtained are returned, and 0 tells libzip that nothing is left.
      if (source->stream->bad()) {
        zip_error_set(&source->error, ZIP_ER_READ, EIO);
        return -1;
      }
      source->stream->clear();
      source->position += static_cast<std::uint64_t>(got);
      return got;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = source->size;
      // Only the size is marked as known; libzip disregards the fields whose bit is not set in
      // valid.
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      // Nothing is released because the state belongs to ZipArchive::Handle and the stream to the
      // caller.
      return 0;
    case ZIP_SOURCE_SEEK: {
      // The helper decodes the offset and origin packed in data and returns an absolute position.
      // A target before the start or beyond the size gives -1 with source->error already filled
      // in.
      const zip_int64_t offset = zip_source_seek_compute_offset(
          source->position, source->size, data, length, &source->error);
      if (offset < 0) return -1;
      source->stream->clear();
      source->stream->seekg(static_cast<std::streamoff>(offset));
      if (!*source->stream) {
        zip_error_set(&source->error, ZIP_ER_SEEK, EIO);
        return -1;
      }
      // Updated only after the stream has really moved, so a failed seek leaves the recorded
      // position as it was.
      source->position = static_cast<std::uint64_t>(offset);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(source->position);
    case ZIP_SOURCE_SUPPORTS:
      // The list is variadic and ends at -1. It has to agree with the cases of this switch, since
      // libzip decides from it whether the source can seek.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                            -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Leaves the stream at its end with its former position lost, so callers seek before they read
// again. tellg reports a failure as -1, hence the test for a negative value.
std::uint64_t stream_size(std::istream& stream) {
  stream.clear();
  stream.seekg(0, std::ios::end);
  const std::streamoff end = stream.tellg();
  if (end < 0) throw std::ios_base::failure("the uploaded file cannot be measured");
  return static_cast<std::uint64_t>(end);
}

// One record of the central directory as the archive holds it: the raw
// name and where the entry's local header lies.
struct CentralRecord {
  std::string raw_name;
  std::uint64_t local_header_offset = 0;
  // Comparing two vectors of records with this also compares their order and their number, which
  // is what read_central_directory relies on.
  bool operator==(const CentralRecord&) const = default;
};

// Goes from the last byte to the first, because the last one weighs most: the bytes 34 12
// (hexadecimal) give 0x12, then 0x1234. The caller guarantees that count bytes are there, at most
// 8.
std::uint64_t little_endian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// `length` bytes of the stream at `offset`; none when it holds fewer.
std::optional<std::string> bytes_at(std::istream& stream, std::uint64_t size, std::uint64_t offset,
                                    std::uint64_t length) {
  // Written as a subtraction because offset + length could wrap around with 64-bit values taken
  // from the archive. For size 100, offset 90 and length 20, 20 exceeds the remaining 10 and the
  // result is none.
  if (offset > size || length > size - offset) return std::nullopt;
  // The length is known by now to fit in the stream, so a length field of the archive cannot ask
  // for more memory than the archive's own size.
  std::string bytes(static_cast<std::size_t>(length), '\0');
  stream.clear();
  stream.seekg(static_cast<std::streamoff>(offset));
  stream.read(bytes.data(), static_cast<std::streamsize>(length));
  if (static_cast<std::uint64_t>(stream.gcount()) != length) return std::nullopt;
  return bytes;
}

// The records of the central directory that the end of central directory
// record at `end_offset` (and the ZIP64 end record where it points to one)
// describes, in their order; none when anything is missing or inconsistent.
std::optional<std::vector<CentralRecord>> read_directory_of(std::istream& stream, std::uint64_t size,
                                                            std::uint64_t end_offset) {
  // Sizes of the fixed parts of the ZIP structures. Names, extra fields and comments come after
  // them and are measured by length fields inside the fixed part.
  constexpr std::uint64_t END_BYTES = 22;
  constexpr std::uint64_t LOCATOR_BYTES = 20;
  constexpr std::uint64_t ZIP64_END_BYTES = 56;
  constexpr std::uint64_t HEADER_BYTES = 46;
  const std::optional<std::string> end_record = bytes_at(stream, size, end_offset, END_BYTES);
  if (!end_record) return std::nullopt;
  const auto* end = reinterpret_cast<const unsigned char*>(end_record->data());
  std::uint64_t count = little_endian(end + 10, 2);
  std::uint64_t directory_size = little_endian(end + 12, 4);
  std::uint64_t directory_offset = little_endian(end + 16, 4);
  // A ZIP64 end record, found through the locator right before the end
  // record, gives the values whose 32-bit fields are saturated; one that
  // gives others than the fields that are not is no directory known for
  // certain.
  const bool saturated = count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF;
  // The first test keeps end_offset - LOCATOR_BYTES from wrapping when the end record lies within
  // the first 20 bytes.
  const std::optional<std::string> locator =
      end_offset < LOCATOR_BYTES ? std::nullopt : bytes_at(stream, size, end_offset - LOCATOR_BYTES, LOCATOR_BYTES);
  if (locator && locator->starts_with(std::string_view("PK\x06\x07", 4))) {
    const std::uint64_t record_offset =
        little_endian(reinterpret_cast<const unsigned char*>(locator->data()) + 8, 8);
    const std::optional<std::string> record = bytes_at(stream, size, record_offset, ZIP64_END_BYTES);
    // A locator that leads to no ZIP64 end record gives none even if no field is saturated.
    if (!record || !record->starts_with(std::string_view("PK\x06\x06", 4))) return std::nullopt;
    const auto* zip64 = reinterpret_cast<const unsigned char*>(record->data());
    // Takes the 64-bit value if the narrow field is saturated or says the same. A count field of
    // 0xFFFF with 70000 gives 70000, 3 with 3 gives 3, and 3 with 4 gives none.
    const auto wide = [](std::uint64_t narrow, std::uint64_t saturation, std::uint64_t value) {
      return narrow == saturation || narrow == value ? std::optional<std::uint64_t>(value) : std::nullopt;
    };
    const std::optional<std::uint64_t> wide_count = wide(count, 0xFFFF, little_endian(zip64 + 32, 8));
    const std::optional<std::uint64_t> wide_size = wide(directory_size, 0xFFFFFFFF, little_endian(zip64 + 40, 8));
    const std::optional<std::uint64_t> wide_offset =
        wide(directory_offset, 0xFFFFFFFF, little_endian(zip64 + 48, 8));
    if (!wide_count || !wide_size || !wide_offset) return std::nullopt;
    count = *wide_count;
    directory_size = *wide_size;
    directory_offset = *wide_offset;
  } else if (saturated) {
    return std::nullopt;
  }
  if (directory_offset > size || directory_size > size - directory_offset) return std::nullopt;
  // Each record takes 46 bytes at least: a count beyond that is a lie.
  if (count > directory_size / HEADER_BYTES) return std::nullopt;
  std::vector<CentralRecord> records;
  // The count was checked against the directory size just above, which bounds this allocation: a
  // directory of 460 bytes admits at most 10 records.
  records.reserve(static_cast<std::size_t>(count));
  std::uint64_t at = directory_offset;
  const std::uint64_t directory_end = directory_offset + directory_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Neither this subtraction nor the one further down can wrap: at moves on only by a record
    // already found to fit, so it stays at or below directory_end.
    if (directory_end - at < HEADER_BYTES) return std::nullopt;
    const std::optional<std::string> fixed = bytes_at(stream, size, at, HEADER_BYTES);
    if (!fixed || !fixed->starts_with(std::string_view("PK\x01\x02", 4))) return std::nullopt;
    const auto* header = reinterpret_cast<const unsigned char*>(fixed->data());
    const std::uint64_t name_length = little_endian(header + 28, 2);
    const std::uint64_t extra_length = little_endian(header + 30, 2);
    const std::uint64_t comment_length = little_endian(header + 32, 2);
    const std::uint64_t variable = name_length + extra_length + comment_length;
    if (directory_end - at - HEADER_BYTES < variable) return std::nullopt;
    // The comment of the entry is skipped, not read; its length only counts towards the start of
    // the next record.
    const std::optional<std::string> names =
        bytes_at(stream, size, at + HEADER_BYTES, name_length + extra_length);
    if (!names) return std::nullopt;
    CentralRecord record;
    record.raw_name = names->substr(0, static_cast<std::size_t>(name_length));
    record.local_header_offset = little_endian(header + 42, 4);
    if (record.local_header_offset == 0xFFFFFFFF) {
      // The ZIP64 extra field holds, in this order, the 8-byte values whose
      // 32-bit fields are saturated: uncompressed size, compressed size,
      // local header offset.
      std::uint64_t skipped = 0;
      // With both sizes saturated, skipped is 16 and the offset fills bytes 16 to 23 of the field,
      // which must then be at least 24 bytes long.
      if (little_endian(header + 24, 4) == 0xFFFFFFFF) skipped += 8;
      if (little_endian(header + 20, 4) == 0xFFFFFFFF) skipped += 8;
      const auto* extra = reinterpret_cast<const unsigned char*>(names->data()) + name_length;
      bool read = false;
      // Each extra field starts with a two-byte tag and a two-byte length, so at least four bytes
      // have to be left for another one.
      for (std::uint64_t position = 0; position + 4 <= extra_length;) {
        const std::uint64_t tag = little_endian(extra + position, 2);
        const std::uint64_t length = little_endian(extra + position + 2, 2);
        if (position + 4 + length > extra_length) return std::nullopt;
        if (tag == 0x0001) {
          if (skipped + 8 > length) return std::nullopt;
          record.local_header_offset = little_endian(extra + position + 4 + skipped, 8);
          read = true;
          break;
        }
        position += 4 + length;
      }
      // The offset is saturated but no ZIP64 field supplies the real one, so the position of the
      // entry's data is unknown and the whole directory is given up.
      if (!read) return std::nullopt;
    }
    records.push_back(std::move(record));
    at += HEADER_BYTES + variable;
  }
  return records;
}

// The central directory that the archive's reader uses, in its order. The
// reader weighs every end of central directory record of the archive's
// final 64 KiB + 22 bytes (an archive comment may hold more than one) and
// keeps one: every one of them is read here, and their directories must
// agree for the records to be known to be the reader's. None when one of
// them cannot be read (which entries share data is then unknown); DomainError
// CONTRADICTORY_DIRECTORIES when two of them give other records.
std::optional<std::vector<CentralRecord>> read_central_directory(std::istream& stream,
                                                                 std::uint64_t size) {
  // An archive without any entry still has an end record of 22 bytes, so anything shorter cannot
  // hold a directory.
  constexpr std::uint64_t END_BYTES = 22;
  if (size < END_BYTES) return std::nullopt;
  const std::uint64_t searched = std::min<std::uint64_t>(size, 65536 + END_BYTES);
  const std::optional<std::string> tail = bytes_at(stream, size, size - searched, searched);
  if (!tail) return std::nullopt;
  constexpr std::string_view SIGNATURE("PK\x05\x06", 4);
  std::optional<std::vector<CentralRecord>> agreed;
  // The search resumes one byte after each match, so overlapping candidates are seen too. It stops
  // at the first match without 22 bytes behind it, as later ones would have even fewer.
  for (std::size_t found = tail->find(SIGNATURE); found != std::string::npos && found + END_BYTES <= tail->size();
       found = tail->find(SIGNATURE, found + 1)) {
    // found counts from the start of the tail. For an archive of 100000 bytes the tail starts at
    // 34442, and a match at 65536 lies at 99978, which is 22 bytes before the end.
    std::optional<std::vector<CentralRecord>> records = read_directory_of(stream, size, size - searched + found);
    if (!records) return std::nullopt;
    if (!agreed) {
      agreed = std::move(records);
    } else if (*records != *agreed) {
      throw models::DomainError(std::string(CONTRADICTORY_DIRECTORIES));
    }
  }
  return agreed;
}

}  // namespace

// libzip keeps the address of source as its callback state, so this object must not move while the
// archive is open; ZipArchive holds it through a pointer for that reason.
struct ZipArchive::Handle {
  StreamSource source;
  zip_t* archive = nullptr;
  ~Handle() {
    // The archive goes first, because closing it still calls stream_callback, which uses source
    // and its error.
    if (archive != nullptr) zip_discard(archive);
    zip_error_fini(&source.error);
  }
};

ZipArchive::ZipArchive(std::istream& stream) : handle_(std::make_unique<Handle>()) {
  // Done before stream_size, which may throw: the destructor of Handle then finalises this error
  // and needs it initialised.
  zip_error_init(&handle_->source.error);
  handle_->source.stream = &stream;
  handle_->source.size = stream_size(stream);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(stream_callback, &handle_->source, &error);
  if (source != nullptr) {
    handle_->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    // A successful open hands the source over to the archive, which frees it later. After a failed
    // open it still belongs to this constructor.
    if (handle_->archive == nullptr) zip_source_free(source);
  }
  if (handle_->archive == nullptr) {
    // Copied before zip_error_fini, which may release the text that zip_error_strerror returned.
    const std::string cause = zip_error_strerror(&error);
    zip_error_fini(&error);
    // throw_with_nested attaches the exception being handled, so the libzip cause is thrown and
    // caught on the spot to travel inside the DomainError.
    try {
      throw std::runtime_error("ZIP: " + cause);
    } catch (...) {
      std::throw_with_nested(models::DomainError(std::string(UNREADABLE_ARCHIVE)));
    }
  }
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(handle_->archive, 0);
  // The reader's position is its own: put back once the directory is read.
  const std::optional<std::vector<CentralRecord>> records =
      read_central_directory(stream, handle_->source.size);
  // The read case of stream_callback reads wherever the stream stands, without seeking, so the
  // position libzip counts on has to be restored before its next call.
  stream.clear();
  stream.seekg(static_cast<std::streamoff>(handle_->source.position));
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // Names not marked as UTF-8 are taken as CP437, as the ZIP specification says, and come back
    // converted to UTF-8.
    const char* name = zip_get_name(handle_->archive, index, ZIP_FL_ENC_STRICT);
    zip_stat_t stat;
    // One entry without a readable name or a known size refuses the whole archive; the size limits
    // applied later start from declared_size.
    if (name == nullptr || zip_stat_index(handle_->archive, index, 0, &stat) != 0 ||
        (stat.valid & ZIP_STAT_SIZE) == 0)
      throw models::DomainError(std::string(UNREADABLE_ARCHIVE));
    ZipEntry entry;
    entry.index = index;
    entry.name = name;
    entry.declared_size = stat.size;
    entry.directory = !entry.name.empty() && entry.name.back() == '/';
    constexpr zip_uint64_t DATA_FIELDS =
        ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    // The entry's record, known to be the reader's when both give it the
    // same name: index i is the i-th record of the directory.
    const char* raw_name = zip_get_name(handle_->archive, index, ZIP_FL_ENC_RAW);
    const CentralRecord* record =
        records && records->size() == static_cast<std::size_t>(count) && raw_name != nullptr &&
                (*records)[index].raw_name == raw_name
            ? &(*records)[index]
            : nullptr;
    // A local header at 120, CRC 99, 40 bytes compressed to 50 plain, method 8 and no encryption
    // give "@120:99:40:50:8:0". Entries whose keys are equal hold the same data.
    if (record != nullptr && (stat.valid & DATA_FIELDS) == DATA_FIELDS) {
      // One local header, and the same fields read through it, give the
      // same bytes.
      entry.data_key = "@" + std::to_string(record->local_header_offset) + ":" +
                       std::to_string(stat.crc) + ":" + std::to_string(stat.comp_size) + ":" +
                       std::to_string(stat.size) + ":" + std::to_string(stat.comp_method) + ":" +
                       std::to_string(stat.encryption_method);
    } else {
      // Falls back to a key that no other entry shares, so entries are not taken for the same data
      // when their place in the archive is uncertain.
      entry.data_key = "entry " + std::to_string(index);
    }
    entries_.push_back(std::move(entry));
  }
}

// Defined here because destroying handle_ needs the complete Handle, which exists only in this
// file.
ZipArchive::~ZipArchive() = default;

// Gives none when the content exceeds maximum_bytes, and raises DomainError with the caller's
// message when the entry cannot be opened or decoded.
std::optional<std::string> ZipArchive::read(const ZipEntry& entry, std::uint64_t maximum_bytes,
                                            const std::string& unreadable_message) {
  zip_file_t* file = zip_fopen_index(handle_->archive, entry.index, 0);
  if (file == nullptr) throw models::DomainError(unreadable_message);
  // Closes the entry on every way out: the normal return, the early none and the exceptions.
  struct Closer {
    zip_file_t* file;
    ~Closer() { zip_fclose(file); }
  } closer{file};
  std::string content;
  // The declared size is only a hint from the archive; capping it at the maximum keeps a wrong one
  // from reserving more than the caller allows.
  content.reserve(static_cast<std::size_t>(std::min(entry.declared_size, maximum_bytes)));
  std::vector<char> chunk(READ_CHUNK_BYTES);
  for (;;) {
    // One byte beyond the maximum is allowed for, to tell a full entry from an oversized one. With
    // a maximum of 100 and 100 bytes read, room is 1: getting 0 bytes accepts the content, getting
    // 1 refuses it.
    const std::uint64_t room = maximum_bytes + 1 - content.size();
    const zip_int64_t got =
        zip_fread(file, chunk.data(), std::min<std::uint64_t>(chunk.size(), room));
    if (got < 0) throw models::DomainError(unreadable_message);
    if (got == 0) break;
    content.append(chunk.data(), static_cast<std::size_t>(got));
    if (content.size() > maximum_bytes) return std::nullopt;
  }
  return content;
}

// Looks for an end of central directory record without opening the archive, and leaves the stream
// moved, so the caller has to rewind it.
bool is_zip_archive(std::istream& stream) {
  constexpr std::size_t RECORD_BYTES = 22;
  constexpr std::size_t SEARCHED_BYTES = 65536 + RECORD_BYTES;
  const std::uint64_t size = stream_size(stream);
  if (size < RECORD_BYTES) return false;
  const std::uint64_t length = std::min<std::uint64_t>(size, SEARCHED_BYTES);
  std::string tail(static_cast<std::size_t>(length), '\0');
  stream.clear();
  stream.seekg(static_cast<std::streamoff>(size - length));
  stream.read(tail.data(), static_cast<std::streamsize>(length));
  if (static_cast<std::uint64_t>(stream.gcount()) != length) return false;
  constexpr std::string_view SIGNATURE("PK\x05\x06", 4);
  const std::string_view last(tail.data() + tail.size() - RECORD_BYTES, RECORD_BYTES);
  // An archive without a comment ends exactly with its end record, whose last two bytes, the
  // comment length, are zero. Testing this first matters because rfind could land on the same four
  // bytes inside that record.
  if (last.starts_with(SIGNATURE) && last[20] == '\0' && last[21] == '\0') return true;
  const std::size_t found = tail.rfind(SIGNATURE);
  return found != std::string::npos && tail.size() - found >= RECORD_BYTES;
}

// Gives one spelling for paths to be compared: "..\.\a//b.jpg" becomes "../a/b.jpg". A ".."
// component is kept, and ZipMediaSource::find refuses it itself.
std::string normalize(std::string_view path) {
  std::string text = support::strip(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (support::casefold(text).starts_with("file://")) {
    // The prefix was recognised on the case-folded copy, whose byte lengths may differ from the
    // original. Seven characters are therefore counted here, the inner loop passing over UTF-8
    // continuation bytes.
    std::size_t at = 0;
    for (int i = 0; i < 7 && at < text.size(); ++i) {
      ++at;
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    text.erase(0, at);
  }
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive so that the component after the last slash is handled; slash then
  // equals the size and start passes it, which ends the loop.
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    const std::string_view component(text.data() + start, slash - start);
    if (!component.empty() && component != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(component);
    }
    start = slash + 1;
  }
  return out;
}

// The reference returned points into archive.entries() and lasts no longer than the archive. Only
// the shallowest candidates compete, and there must be exactly one of them.
const ZipEntry& gedcom_entry(const ZipArchive& archive) {
  std::vector<const ZipEntry*> candidates;
  for (const ZipEntry& entry : archive.entries()) {
    if (entry.directory) continue;
    const std::string folded = support::casefold(entry.name);
    const bool suffix = std::any_of(GEDCOM_SUFFIXES.begin(), GEDCOM_SUFFIXES.end(),
                                    [&](std::string_view s) { return folded.ends_with(s); });
    if (!suffix) continue;
    const std::string normalized = normalize(entry.name);
    if (last_component(normalized).starts_with(".")) continue;
    if (entry.name.find("__MACOSX") != std::string::npos) continue;
    candidates.push_back(&entry);
  }
  if (candidates.empty())
    throw models::DomainError("Cette archive ne contient aucun fichier GEDCOM (.ged).");
  // Depth is the number of slashes: "family.ged" has 0 and "export/family.ged" has 1.
  auto depth = [](const ZipEntry* entry) {
    const std::string normalized = normalize(entry->name);
    return std::count(normalized.begin(), normalized.end(), '/');
  };
  std::ptrdiff_t smallest = depth(candidates.front());
  for (const ZipEntry* entry : candidates) smallest = std::min(smallest, depth(entry));
  // With "a.ged" and "old/b.ged" only the first is retained; with "x/a.ged" and "y/b.ged" both
  // are, and the archive is refused.
  std::vector<const ZipEntry*> retained;
  for (const ZipEntry* entry : candidates)
    if (depth(entry) == smallest) retained.push_back(entry);
  if (retained.size() > 1) {
    std::vector<std::string> names;
    for (const ZipEntry* entry : retained) names.push_back(entry->name);
    // Sorted so that the message does not depend on the order of the entries in the archive.
    std::sort(names.begin(), names.end());
    std::string listed;
    for (const std::string& name : names) {
      if (!listed.empty()) listed += ", ";
      listed += name;
    }
    throw models::DomainError("Cette archive contient plusieurs fichiers GEDCOM (" + listed +
                              ") : gardez-en un seul.");
  }
  return *retained.front();
}

// Indexes the entries by path and by bare name. The maps hold pointers into archive.entries(), so
// the archive must outlive this object. gedcom_name is expected to be normalised already, as the
// slash search knows only "/".
ZipMediaSource::ZipMediaSource(ZipArchive& archive, std::string_view gedcom_name)
    : archive_(archive) {
  const std::size_t slash = gedcom_name.rfind('/');
  // "export/family.ged" gives "export"; a GEDCOM file at the top gives ".", which find takes as no
  // folder to prepend.
  base_ = slash == std::string_view::npos ? std::string(".") : std::string(gedcom_name.substr(0, slash));
  std::unordered_map<std::string, std::size_t> name_counts;
  std::unordered_map<std::string, const ZipEntry*> last_by_name;
  for (const ZipEntry& entry : archive.entries()) {
    if (entry.directory) continue;
    const std::string normalized = normalize(entry.name);
    // Keys are case-folded, so lookups ignore case; of two entries with the same folded path the
    // later one wins.
    by_path_[support::casefold(normalized)] = &entry;
    const std::string name = support::casefold(last_component(normalized));
    ++name_counts[name];
    last_by_name[name] = &entry;
  }
  // A name carried by several entries is left out, because the name alone could not tell which of
  // them is meant.
  for (const auto& [name, count] : name_counts)
    if (count == 1) by_name_[name] = last_by_name[name];
}

// Tries the path relative to the GEDCOM file, then from the archive's root, then the bare name.
// With base_ "export", "media/a.jpg" is sought as "export/media/a.jpg", "media/a.jpg" and finally
// "a.jpg".
const ZipEntry* ZipMediaSource::find(std::string_view path) const {
  const std::string normalized = normalize(path);
  if (normalized.empty()) return nullptr;
  std::size_t start = 0;
  while (start <= normalized.size()) {
    std::size_t slash = normalized.find('/', start);
    if (slash == std::string::npos) slash = normalized.size();
    // Whole components are compared, so a file name such as "a..b.jpg" is still accepted.
    if (std::string_view(normalized).substr(start, slash - start) == "..") return nullptr;
    start = slash + 1;
  }
  if (base_ != ".") {
    const auto found = by_path_.find(support::casefold(base_ + "/" + normalized));
    if (found != by_path_.end()) return found->second;
  }
  const auto found = by_path_.find(support::casefold(normalized));
  if (found != by_path_.end()) return found->second;
  // This is how a path written on another computer, with folders the archive does not have, can
  // still reach its file.
  const auto named = by_name_.find(support::casefold(last_component(normalized)));
  return named == by_name_.end() ? nullptr : named->second;
}

std::optional<std::string> ZipMediaSource::read(std::string_view path, std::uint64_t maximum_bytes) {
  const ZipEntry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  // Refuses on the declared size before decompressing anything. The check after the read covers an
  // entry that turns out larger than it declares.
  if (entry->declared_size > maximum_bytes) throw models::DomainError(media_too_large(maximum_bytes));
  std::optional<std::string> content = archive_.read(
      *entry, maximum_bytes,
      "entrée de l'archive illisible (endommagée, chiffrée ou compressée d'une façon non prise en "
      "charge)");
  if (!content) throw models::DomainError(media_too_large(maximum_bytes));
  return content;
}

// Paths leading to the same data get the same text, even through different entries. The prefixes
// "#" and "?" keep found and missing paths from ever colliding.
std::string ZipMediaSource::identity(std::string_view path) const {
  const ZipEntry* entry = find(path);
  if (entry == nullptr) return "?" + std::string(path);
  return "#" + entry->data_key;
}

ImportReport import_gedcom_archive(std::istream& stream,
                                   storage::repository::FamilyRepository& repository,
                                   storage::files::FileStore& file_store,
                                   const std::string& fallback_source,
                                   std::uint64_t maximum_media_bytes) {
  ZipArchive archive(stream);
  const ZipEntry& entry = gedcom_entry(archive);
  // Same double check as for media: the declared size first, then the bytes really decompressed,
  // for which read gives none beyond the limit.
  if (entry.declared_size > gedcom_import::MAXIMUM_GEDCOM_BYTES)
    throw models::DomainError(std::string(gedcom_import::GEDCOM_TOO_LARGE_MESSAGE));
  std::optional<std::string> content =
      archive.read(entry, gedcom_import::MAXIMUM_GEDCOM_BYTES, std::string(UNREADABLE_ARCHIVE));
  if (!content) throw models::DomainError(std::string(gedcom_import::GEDCOM_TOO_LARGE_MESSAGE));
  const std::string normalized = normalize(entry.name);
  std::string source = stem_of(normalized);
  if (source.empty()) source = fallback_source;
  // Declared after archive and so destroyed before it; it has to stay alive during the import,
  // which receives its address.
  ZipMediaSource media(archive, normalized);
  return gedcom_import::import_gedcom(*content, repository, source, &media, &file_store,
                                      maximum_media_bytes);
}

ImportReport import_gedcom_file(std::istream& stream,
                                storage::repository::FamilyRepository& repository,
                                storage::files::FileStore& file_store,
                                const std::string& fallback_source,
                                std::uint64_t maximum_media_bytes) {
  const bool archive = is_zip_archive(stream);
  // The detection has moved the stream and may have left it at its end, while the plain reading
  // below starts from the current position.
  stream.clear();
  stream.seekg(0);
  if (archive)
    return import_gedcom_archive(stream, repository, file_store, fallback_source,
                                 maximum_media_bytes);
  // The extra byte tells a file of exactly the maximum size, which is accepted, from a larger one
  // without reading the rest.
  const std::string content = read_capped(stream, gedcom_import::MAXIMUM_GEDCOM_BYTES + 1);
  if (content.size() > gedcom_import::MAXIMUM_GEDCOM_BYTES)
    throw models::DomainError(std::string(gedcom_import::GEDCOM_TOO_LARGE_MESSAGE));
  // A plain file brings no media along, so neither a media source nor file_store is passed on, and
  // maximum_media_bytes plays no part.
  return gedcom_import::import_gedcom(content, repository, fallback_source);
}

}  // namespace corvanthel::importers::gedcom_archive
