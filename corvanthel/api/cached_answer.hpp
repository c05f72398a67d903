// Whole-profile answers kept as bytes: the JSON text of an answer that covers
// a whole profile (the dashboard; the graph and the map keep theirs as
// deflated pieces, below), computed once per database state in the
// repository's cache; at the first request that
// accepts gzip its gzip form is made and kept in its place (several times
// smaller), a later request without gzip getting the text inflated again.
//
// Such answers run to tens of megabytes for a large tree: writing the JSON
// and compressing it again at every request would cost seconds, so the route
// hands out the kept bytes as they are. The web layer's gzip leaves a body
// that already has a Content-Encoding alone, and the choice between the two
// forms follows the web layer's own rule (http::accepts_gzip), so a client
// sees exactly what the layer would have sent.
//
// Thread safety: the kept answer is a cached value of the repository, shared
// by every request. Its gzip form is made under a lock of its own, never
// under the repository's lock, so other requests on the profile go on while
// a large answer is compressed; two first requests compress once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/http/message.hpp"
#include "corvanthel/http/record.hpp"
#include "corvanthel/support/parallel.hpp"
#include "corvanthel/support/record_runs.hpp"

namespace corvanthel::storage::repository {
class FamilyRepository;
struct StateChanges;
}

namespace corvanthel::api::cached_answer {

// The zlib level of the kept gzip forms: made once per database state but
// again after every write (a geocoding batch saves several places), so the
// speed of a first answer weighs more than a few more bytes to send; level 3
// gives about a seventh more bytes than 6 in half the time on such JSON.
inline constexpr int KEPT_GZIP_LEVEL = 3;

// The answer kept under `name` in the repository's cache (built with
// `write_json` when the state changed), as a 200 JSON answer; gzip-encoded,
// with "Vary: Accept-Encoding", when the request accepts gzip and the text
// has at least `gzip_minimum_size` bytes.
http::Response cached_json_answer(storage::repository::FamilyRepository& repository, std::string_view name,
                                  const std::function<std::string()>& write_json, const http::Request& request,
                                  std::size_t gzip_minimum_size = 1000);

// The JSON texts of `count` records, the i-th made by make(i), written on a
// few threads in consecutive parts: each part holds its records' texts
// joined by commas (no brackets; empty parts are possible). A whole-profile
// list of records is written at once, never held as records.
using JsonParts = std::vector<std::string>;

template <class Make>
JsonParts json_items(std::size_t count, Make&& make) {
  const std::size_t parts = support::part_count(count, 4096);
  JsonParts texts(parts);
  support::run_in_parts(count, parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
    std::string& text = texts[part];
    for (std::size_t i = begin; i < end; ++i) {
      if (i != begin) text.push_back(',');
      decltype(auto) record = make(i);
      http::JsonWriter writer(text);
      http::Codec<std::remove_cvref_t<decltype(record)>>::write(record, writer);
    }
  });
  return texts;
}

// The same for a vector of records.
template <class T>
JsonParts json_items(const std::vector<T>& records) {
  return json_items(records.size(), [&records](std::size_t i) -> const T& { return records[i]; });
}

// The bytes that the parts take once joined.
inline std::size_t joined_size(const JsonParts& parts) {
  std::size_t size = parts.size();
  for (const std::string& part : parts) size += part.size();
  return size;
}

// Writes the parts as one array: "[" items "]".
inline void write_json_array(http::JsonWriter& writer, const JsonParts& parts) {
  writer.begin_array();
  // The writer puts a comma before every value but the first, so a part of
  // several records reads as that many values.
  for (const std::string& part : parts) {
    if (!part.empty()) writer.raw(part);
  }
  writer.end_array();
}

// An answer kept as deflated pieces: the pieces of an answer that a write
// does not reach are kept as they are, and only the others are written and
// deflated again. Each piece is deflated on its own, ended on a byte
// boundary (a sync flush), so that pieces made apart join into one deflate
// stream; the pieces of one text give the same bytes however often they are
// made again.
struct DeflatedPiece {
  std::string bytes;       // raw deflate, ended on a byte boundary
  std::uint32_t crc = 0;   // CRC-32 of the text
  std::size_t length = 0;  // bytes of the text
};
using SharedPiece = std::shared_ptr<const DeflatedPiece>;

// `text` deflated at `level`; std::runtime_error when zlib fails.
DeflatedPiece deflate_piece(std::string_view text, int level = KEPT_GZIP_LEVEL);
// `text` cut in pieces of `block_size` bytes (the last one shorter), deflated
// on a few threads.
std::vector<SharedPiece> deflate_in_pieces(std::string_view text, std::size_t block_size = std::size_t{1} << 20,
                                           int level = KEPT_GZIP_LEVEL);
// The gzip member of the pieces' texts joined: one header, the pieces, an
// empty last block, the combined CRC-32 and the length.
std::string gzip_of_pieces(const std::vector<const DeflatedPiece*>& pieces);
// A 200 JSON answer of the text that the pieces hold: gzip-encoded, with
// "Vary: Accept-Encoding", under the same rule as cached_json_answer; the
// text inflated otherwise.
http::Response pieces_answer(const std::vector<const DeflatedPiece*>& pieces, const http::Request& request,
                             std::size_t gzip_minimum_size = 1000);

// A whole-profile list of records kept as runs of deflated pieces, one
// record hash each (of the record's identifier), cut as support::run_lengths
// cuts (after a hash falling in one value of RUN_SPACING, or after
// MOST_PER_RUN records).
inline constexpr std::size_t RUN_SPACING = support::RUN_SPACING;
inline constexpr std::size_t MOST_PER_RUN = support::MOST_PER_RUN;
// The most records named by one write that are written again; more and the
// answer is made again.
inline constexpr std::size_t MOST_RECORDS_WRITTEN = 1024;

struct RecordsRun {
  std::size_t count = 0;
  SharedPiece piece;
};

struct DeflatedRuns {
  std::vector<std::size_t> hashes;  // of the records, in the list's order
  // None, or one per record: what its text was written from besides the
  // rows that name it (the `marks` of deflated_runs).
  std::vector<std::uint64_t> marks;
  bool distinct = true;  // no two hashes alike
  std::vector<RecordsRun> runs;
};

// The hash of a record's identifier.
inline std::size_t record_hash(std::string_view identifier) { return std::hash<std::string_view>{}(identifier); }

// The hashes of names, sorted (the `changed` of deflated_runs).
std::vector<std::size_t> sorted_hashes(const std::vector<std::string_view>& names);

// The persons that the rows a write changed name (every table, old and new
// values), sorted; none when they are more than MOST_RECORDS_WRITTEN.
std::optional<std::vector<std::string>> persons_named(const storage::repository::StateChanges& changes);

// The sorted hashes of the persons a write names (the `changed` of
// deflated_runs) when the runs of `previous` may be kept across it: no person
// added or removed, no two hashes alike, at most MOST_RECORDS_WRITTEN named;
// none when the answer is to be made again.
std::optional<std::vector<std::size_t>> named_by_write(const DeflatedRuns& previous,
                                                       const storage::repository::StateChanges& changes);

// The runs of the records of `hashes`, the i-th record's JSON appended to a
// text by write(i, text) (a comma before every record but the first of the
// whole list); the runs of `previous` that hold none of the `changed`
// records (sorted hashes) and the same records in the same order, at the
// same place (first or not), are taken as they are, the others written and
// deflated on a few threads.
DeflatedRuns deflated_runs(std::vector<std::size_t> hashes, const DeflatedRuns* previous,
                           const std::vector<std::size_t>& changed,
                           const std::function<void(std::size_t, std::string&)>& write);

// The same, with one mark per record (of `hashes`): a number that stands for
// everything its text is written from besides the rows that a write names
// (for a person's node, its generation row and birth year). A run of
// `previous` is taken only when its records' marks are those of the new
// ones, so that a write whose effects spread beyond the records it names
// (rows and estimates computed again) rewrites the runs of the records whose
// text moved and those alone. Records may be added and removed: the runs
// around them are written again, provided that every record absent from
// `previous` is among `changed` (an added record's hash is then checked
// against the others). std::invalid_argument when there are not as many
// marks as hashes.
DeflatedRuns deflated_runs(std::vector<std::size_t> hashes, std::vector<std::uint64_t> marks,
                           const DeflatedRuns* previous, const std::vector<std::size_t>& changed,
                           const std::function<void(std::size_t, std::string&)>& write);

namespace detail {

// The gzip member of `data`: deflated in independent blocks of `block_size`
// bytes on a few threads, each block ended on a byte boundary so that the
// blocks join into one deflate stream, behind one gzip header and before
// one trailer (the CRC-32 combined from the blocks'). Nothing when zlib fails.
std::optional<std::string> gzip_in_parts(std::string_view data, std::size_t block_size = std::size_t{1} << 20,
                                         int level = 6);

}  // namespace detail

}  // namespace corvanthel::api::cached_answer
