/*
 * Serves large JSON answers from kept bytes instead of writing and compressing them at each
 * request. One path keeps a whole answer in the repository's cache: its text is built once, then
 * replaced by a gzip form when a request first accepts one. The other path keeps separately
 * deflated pieces, which join into one gzip member whenever an answer is sent. For lists of
 * records, a write's changed persons become sorted hashes, and these decide which runs keep their
 * earlier piece and which are written and deflated again. Kept pieces and texts are held through
 * shared pointers to const, so several holders can share them.
 */
#include "corvanthel/api/cached_answer.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <zlib.h>

#include "corvanthel/http/gzip.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/record_runs.hpp"

namespace corvanthel::api::cached_answer {

namespace detail {

namespace {

// One block deflated raw, ended with a sync flush (a byte boundary) or, for
// the last block, with the end of the stream; and its CRC-32.
bool deflate_block(std::string_view block, bool last, int level, std::string& out, uLong& crc) {
  // The CRC is of the uncompressed text of this block alone; gzip_in_parts later combines the
  // blocks' values in order, so no thread waits for the one before it.
  crc = crc32(0L, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
  z_stream stream{};
  // Negative window bits ask zlib for raw output. A zlib header or checksum around each block
  // would break the stream where two blocks meet.
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // The 16 bytes over the bound leave room for the marker of a sync flush, so that a single
  // deflate call can take the whole input.
  out.resize(deflateBound(&stream, static_cast<uLong>(block.size())) + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
  stream.avail_in = static_cast<uInt>(block.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  // The two modes end differently: Z_FINISH must report the end of the stream, while a sync flush
  // reports Z_OK and counts as done only once all the input is consumed.
  const bool done = last ? result == Z_STREAM_END : (result == Z_OK && stream.avail_in == 0);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return done;
}

// Least significant byte first, as a gzip trailer needs: 0x01020304 is appended as 04 03 02 01.
// Bits above the 32nd are dropped.
void append_le32(std::string& out, uLong value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

}  // namespace

std::optional<std::string> gzip_in_parts(std::string_view data, std::size_t block_size, int level) {
  block_size = std::max<std::size_t>(block_size, 1);
  // Rounded up, and at least one, so that empty data still gets a last block that ends the stream.
  // For 2,500,000 bytes in blocks of 1,048,576 this gives 3 blocks, the last of 402,848 bytes.
  const std::size_t blocks = std::max<std::size_t>(1, (data.size() + block_size - 1) / block_size);
  std::vector<std::string> packed(blocks);
  std::vector<uLong> crcs(blocks, 0);
  // A char per block, not a bool: std::vector<bool> packs several flags in one byte, and threads
  // setting neighbouring flags would then race.
  std::vector<char> failed(blocks, 0);
  support::run_in_parts(blocks, support::part_count(blocks, 1), [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::string_view block = data.substr(std::min(i * block_size, data.size()), block_size);
      // Only the block at the end of the data finishes the stream; a finish in an earlier block
      // would make a reader stop there and miss the rest.
      if (!deflate_block(block, i + 1 == blocks, level, packed[i], crcs[i])) failed[i] = 1;
    }
  });
  // 18 is the 10 bytes of the header and the 8 of the trailer. This pass also gives up on the
  // first failed block, before anything is joined.
  std::size_t size = 18;
  for (std::size_t i = 0; i < blocks; ++i) {
    if (failed[i]) return std::nullopt;
    size += packed[i].size();
  }
  std::string out;
  out.reserve(size);
  // Magic, deflate, no flags, no time, no extra flags, unknown system.
  out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::size_t i = 0; i < blocks; ++i) {
    out += packed[i];
    // The length of the block's text, not of its packed bytes: crc32_combine needs to know how
    // many bytes the second CRC covers. Only the last block may be shorter than `block_size`.
    const std::size_t length = std::min(block_size, data.size() - std::min(i * block_size, data.size()));
    crc = crc32_combine(crc, crcs[i], static_cast<z_off_t>(length));
  }
  append_le32(out, crc);
  // The gzip trailer holds the text's length modulo 2^32.
  append_le32(out, static_cast<uLong>(data.size() & 0xFFFFFFFFu));
  return out;
}

}  // namespace detail

// Works like deflate_block but never finishes the stream, since a piece cannot know whether it
// will come last; gzip_of_pieces adds the ending. Failure is thrown, not returned, and the zlib
// state is released before the throw that follows a failed deflate.
DeflatedPiece deflate_piece(std::string_view text, int level) {
  DeflatedPiece piece;
  uLong crc = 0;
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib cannot deflate");
  }
  crc = crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  piece.bytes.resize(deflateBound(&stream, static_cast<uLong>(text.size())) + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(piece.bytes.data());
  stream.avail_out = static_cast<uInt>(piece.bytes.size());
  const int result = deflate(&stream, Z_SYNC_FLUSH);
  const bool done = result == Z_OK && stream.avail_in == 0;
  piece.bytes.resize(stream.total_out);
  deflateEnd(&stream);
  if (!done) throw std::runtime_error("zlib cannot deflate");
  // Kept for a whole state: hold the deflated bytes alone, not the bound.
  piece.bytes.shrink_to_fit();
  piece.crc = static_cast<std::uint32_t>(crc);
  piece.length = text.size();
  return piece;
}

// Empty text gives an empty vector, which gzip_of_pieces still turns into a valid gzip member of
// no bytes. Each thread fills only its own slots of the vector, so no lock is needed.
std::vector<SharedPiece> deflate_in_pieces(std::string_view text, std::size_t block_size, int level) {
  block_size = std::max<std::size_t>(block_size, 1);
  const std::size_t count = (text.size() + block_size - 1) / block_size;
  std::vector<SharedPiece> pieces(count);
  support::run_in_parts(count, support::part_count(count, 1), [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      pieces[i] = std::make_shared<const DeflatedPiece>(deflate_piece(text.substr(i * block_size, block_size), level));
    }
  });
  return pieces;
}

// The order of `pieces` is the order of the text, and the CRCs are combined in that same order. No
// piece carries the final-block mark, so the two-byte empty block is what closes the stream. The
// 20 bytes reserved besides the pieces are 10 of header, 2 of last block and 8 of trailer.
std::string gzip_of_pieces(const std::vector<const DeflatedPiece*>& pieces) {
  std::size_t size = 20;
  for (const DeflatedPiece* piece : pieces) size += piece->bytes.size();
  std::string out;
  out.reserve(size);
  // Magic, deflate, no flags, no time, no extra flags, unknown system.
  out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t length = 0;
  for (const DeflatedPiece* piece : pieces) {
    out += piece->bytes;
    crc = crc32_combine(crc, piece->crc, static_cast<z_off_t>(piece->length));
    length += piece->length;
  }
  // The last block: empty, of fixed codes.
  out.append("\x03\x00", 2);
  detail::append_le32(out, crc);
  detail::append_le32(out, static_cast<uLong>(length & 0xFFFFFFFFu));
  return out;
}

http::Response pieces_answer(const std::vector<const DeflatedPiece*>& pieces, const http::Request& request,
                             std::size_t gzip_minimum_size) {
  // The minimum is compared with the length of the uncompressed text, not with the packed size.
  std::size_t length = 0;
  for (const DeflatedPiece* piece : pieces) length += piece->length;
  std::string packed = gzip_of_pieces(pieces);
  const std::string* accepted = request.header("accept-encoding");
  if (length >= gzip_minimum_size && accepted != nullptr && http::accepts_gzip(*accepted)) {
    http::Response response = http::Response::json_text(std::move(packed));
    response.set_header("content-encoding", "gzip");
    response.add_header("vary", "Accept-Encoding");
    return response;
  }
  // The pieces hold no plain text, so a client that gets no gzip is served by inflating the member
  // just joined.
  std::optional<std::string> text = http::gzip_decompress(packed, length);
  if (!text) throw std::runtime_error("a kept answer cannot be inflated");
  return http::Response::json_text(std::move(*text));
}

// Sorted because deflated_runs looks up hashes in the result by binary search. Equal hashes are
// kept, not merged.
std::vector<std::size_t> sorted_hashes(const std::vector<std::string_view>& names) {
  std::vector<std::size_t> hashes;
  hashes.reserve(names.size());
  for (std::string_view name : names) hashes.push_back(record_hash(name));
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

std::optional<std::vector<std::string>> persons_named(const storage::repository::StateChanges& changes) {
  const auto named = changes.persons_named(MOST_RECORDS_WRITTEN);
  if (!named) return std::nullopt;
  return std::vector<std::string>(named->begin(), named->end());
}

std::optional<std::vector<std::size_t>> named_by_write(const DeflatedRuns& previous,
                                                       const storage::repository::StateChanges& changes) {
  const auto* persons = changes.table("persons");
  // With two records of one hash, a changed hash no longer tells which record it means, so the
  // runs are given up. A null `persons` counts as no person added or removed.
  if (!previous.distinct || (persons != nullptr && (persons->inserted || persons->deleted))) return std::nullopt;
  std::optional<std::vector<std::string>> named = persons_named(changes);
  if (!named) return std::nullopt;
  // The views point into `named`, which outlives the call; only the hashes are returned.
  return sorted_hashes({named->begin(), named->end()});
}

DeflatedRuns deflated_runs(std::vector<std::size_t> hashes, const DeflatedRuns* previous,
                           const std::vector<std::size_t>& changed,
                           const std::function<void(std::size_t, std::string&)>& write) {
  return deflated_runs(std::move(hashes), {}, previous, changed, write);
}

DeflatedRuns deflated_runs(std::vector<std::size_t> hashes, std::vector<std::uint64_t> marks,
                           const DeflatedRuns* previous, const std::vector<std::size_t>& changed,
                           const std::function<void(std::size_t, std::string&)>& write) {
  if (!marks.empty() && marks.size() != hashes.size()) {
    throw std::invalid_argument("deflated_runs: one mark per record");
  }
  DeflatedRuns result;
  result.hashes = std::move(hashes);
  result.marks = std::move(marks);
  const bool marked = !result.marks.empty();
  if (previous != nullptr) {
    // The records absent from `previous` are among the changed ones: the
    // hashes stay distinct when no changed hash is met twice (two changed
    // records of one hash count twice at its first place).
    result.distinct = previous->distinct;
    // One counter per changed hash. With `changed` {5, 9} and hashes {9, 3, 9}, the second 9
    // raises its counter to 2 and `distinct` becomes false. A list that was not distinct before
    // stays so, and the loop is skipped.
    std::vector<unsigned char> met(changed.size(), 0);
    for (std::size_t i = 0; result.distinct && i < result.hashes.size(); ++i) {
      const auto found = std::lower_bound(changed.begin(), changed.end(), result.hashes[i]);
      if (found == changed.end() || *found != result.hashes[i]) continue;
      unsigned char& count = met[static_cast<std::size_t>(found - changed.begin())];
      if (++count > 1) result.distinct = false;
    }
  } else {
    // Without an earlier list, all the hashes are checked: a sorted copy brings equal ones side by
    // side, while `result.hashes` keeps the list's order.
    std::vector<std::size_t> sorted = result.hashes;
    std::sort(sorted.begin(), sorted.end());
    result.distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
  }

  const std::vector<std::size_t> lengths = support::run_lengths(result.hashes);
  std::vector<std::optional<std::size_t>> kept(lengths.size());
  if (previous != nullptr) {
    std::vector<std::size_t> earlier_lengths;
    earlier_lengths.reserve(previous->runs.size());
    for (const RecordsRun& run : previous->runs) earlier_lengths.push_back(run.count);
    // A run keeps its place (first or not, for the comma before it) and, in
    // a marked list, its records' marks.
    kept = support::kept_runs(
        result.hashes, lengths, previous->hashes, earlier_lengths, changed,
        [&](std::size_t r, std::size_t first, std::size_t run, std::size_t before) {
          // A run after the first starts with a comma in its deflated text, so it cannot move to
          // the front, nor the first run away from it. Comparing whether both lists have marks
          // comes before std::equal, which would otherwise read from an empty `previous->marks`.
          return (run == 0) == (r == 0) && !previous->marks.empty() == marked &&
                 (!marked || std::equal(result.marks.begin() + first, result.marks.begin() + first + lengths[r],
                                        previous->marks.begin() + before));
        });
  }
  result.runs.resize(lengths.size());
  std::vector<std::size_t> starts(lengths.size());
  std::vector<std::size_t> to_write;
  std::size_t first = 0;
  for (std::size_t r = 0; r < lengths.size(); ++r) {
    // The index of the run's first record in the whole list: lengths 3, 2 and 4 give starts 0, 3
    // and 5.
    starts[r] = first;
    result.runs[r].count = lengths[r];
    if (kept[r]) {
      // Shares the earlier piece without copying its bytes. `previous` is not null here, since
      // `kept` is filled only when there is one.
      result.runs[r].piece = previous->runs[*kept[r]].piece;
    } else {
      to_write.push_back(r);
    }
    first += lengths[r];
  }

  // Only the runs without a kept piece are shared out among threads, and each sets the piece of
  // its own run alone. `write` may therefore be called from several threads at once and must allow
  // it.
  support::run_in_parts(to_write.size(), support::part_count(to_write.size(), 1),
                        [&](std::size_t, std::size_t begin, std::size_t end) {
                          std::string text;
                          for (std::size_t w = begin; w < end; ++w) {
                            const std::size_t r = to_write[w];
                            text.clear();
                            for (std::size_t i = starts[r]; i < starts[r] + lengths[r]; ++i) {
                              // `i` counts over the whole list, so a run's first record also gets
                              // its comma, unless it is the list's very first.
                              if (i != 0) text.push_back(',');
                              write(i, text);
                            }
                            result.runs[r].piece = std::make_shared<const DeflatedPiece>(deflate_piece(text));
                          }
                        });
  return result;
}

namespace {

// One kept answer: its JSON text until its gzip form is made, then the gzip
// form alone (a whole graph is several times smaller compressed, and the
// browser always asks for gzip); a rare client without gzip gets the text
// inflated again from it.
class KeptAnswer {
 public:
  // Members are initialised in the order of their declaration, so `size_` is read before `text` is
  // moved from. Declaring `json_` ahead of `size_` would record the size of a moved-from string.
  explicit KeptAnswer(std::string text)
      : size_(text.size()), json_(std::make_shared<const std::string>(std::move(text))) {}

  std::size_t size() const { return size_; }

  // The JSON text.
  std::shared_ptr<const std::string> json() const {
    std::lock_guard guard(lock_);
    // The caller gets its own share of the text, which stays valid even if gzip() drops `json_`
    // right after the lock is released.
    if (json_) return json_;
    // The inflated text is not stored, so each such call inflates again, holding the lock while it
    // does.
    std::optional<std::string> inflated = http::gzip_decompress(*gzip_, size_);
    if (!inflated) throw std::runtime_error("a kept answer cannot be inflated");
    return std::make_shared<const std::string>(std::move(*inflated));
  }

  // The gzip form, made at most once; nullptr when zlib failed (the text is
  // then kept).
  std::shared_ptr<const std::string> gzip() const {
    std::lock_guard guard(lock_);
    if (!tried_) {
      // Set before the attempt, so a failure is not tried again at later requests; they get
      // nullptr and the text stays in place.
      tried_ = true;
      if (std::optional<std::string> packed = detail::gzip_in_parts(*json_, std::size_t{1} << 20, KEPT_GZIP_LEVEL)) {
        gzip_ = std::make_shared<const std::string>(std::move(*packed));
        // Dropped only once `gzip_` is set, so one of the two forms is present at all times and
        // json() can rely on it.
        json_.reset();
      }
    }
    return gzip_;
  }

 private:
  // Never changes after construction, so size() reads it without the lock, and it still tells the
  // text's length once the text is gone.
  const std::size_t size_;
  mutable std::mutex lock_;
  // Mutable, like the two forms, because the cache hands out the answer as const while gzip()
  // still switches it from one form to the other.
  mutable bool tried_ = false;
  mutable std::shared_ptr<const std::string> json_;
  mutable std::shared_ptr<const std::string> gzip_;
};

}  // namespace

http::Response cached_json_answer(storage::repository::FamilyRepository& repository, std::string_view name,
                                  const std::function<std::string()>& write_json, const http::Request& request,
                                  std::size_t gzip_minimum_size) {
  const std::shared_ptr<const KeptAnswer> kept =
      repository.cached(name, [&] { return std::make_shared<const KeptAnswer>(write_json()); });
  const std::string* accepted = request.header("accept-encoding");
  if (kept->size() >= gzip_minimum_size && accepted != nullptr && http::accepts_gzip(*accepted)) {
    // When zlib has failed, the null result leads on to the plain text below, so the client still
    // gets its answer.
    if (std::shared_ptr<const std::string> packed = kept->gzip()) {
      http::Response response = http::Response::json_text(*packed);
      response.set_header("content-encoding", "gzip");
      response.add_header("vary", "Accept-Encoding");
      return response;
    }
  }
  return http::Response::json_text(*kept->json());
}

}  // namespace corvanthel::api::cached_answer
