// Whole-profile answers written in parts and compressed in blocks give the
// very bytes of their plain forms.
#include "corvanthel/api/cached_answer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvanthel/http/gzip.hpp"

namespace corvanthel::api::cached_answer {
namespace {

// Checks that text deflated in separate blocks, pieces or runs joins into one gzip stream that
// inflates to the whole text, and that reusing earlier runs leaves those bytes unchanged. Expected
// texts are built by hand, record by record, and compared with what the code under test gives. For
// runs, a list goes through runs_of, which hashes its records and calls deflated_runs with the
// runs made earlier, and inflated turns the result back into text. Reuse shows in the shared
// pointers of the pieces, correctness in their bytes against a list made with no previous runs.
TEST(GzipInParts, InflatesToTheDataWhateverTheBlocks) {
  // Comes to 1465964 bytes. The é takes two bytes, so a cut counted in bytes may fall inside a
  // character and must still be restored.
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "{\"identifier\":\"" + std::to_string(i * 7919) + "\",\"é\":null},";
  struct Case {
    const char* name;
    std::string data;
    std::size_t block_size;
  };
  // The sizes sit on the edges of blocks: 4096 bytes fill one block of 4096 exactly, 4097 leave
  // one byte for a second, and the tripled text, about 4.4 million bytes, needs five blocks of
  // 1048576.
  const std::vector<Case> cases = {
      {"empty", "", 1024},
      {"one byte", "x", 1024},
      {"exactly one block", text.substr(0, 4096), 4096},
      {"one byte past a block", text.substr(0, 4097), 4096},
      {"many blocks", text, 65536},
      {"default blocks", text + text + text, std::size_t{1} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> packed = detail::gzip_in_parts(c.data, c.block_size);
    ASSERT_TRUE(packed);
    // A stream that cannot be inflated becomes a text that no case holds, so the comparison fails
    // readably instead of reading an empty optional.
    EXPECT_EQ(http::gzip_decompress(*packed).value_or("<not gzip>"), c.data);
  }
}

TEST(DeflatedPieces, JoinIntoTheGzipOfTheTextsAndAnswerItPlainOrPacked) {
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "{\"identifier\":\"" + std::to_string(i * 7919) + "\",\"é\":null},";
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  };
  // No piece and one empty piece must both still give a valid gzip of nothing. In the last case
  // the second text starts at byte 7, inside a record: pieces need not begin or end where the JSON
  // does.
  const std::vector<Case> cases = {
      {"no piece", {}},
      {"one empty piece", {""}},
      {"empty pieces between", {"[", "", text.substr(0, 5000), "", "]"}},
      {"pieces made in blocks", {text, text.substr(7, 100000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Owns the pieces, while the vector of raw pointers below borrows them, so it has to live
    // until the last answer is checked.
    std::vector<SharedPiece> held;
    std::string joined;
    for (const std::string& one : c.texts) {
      joined += one;
      for (SharedPiece& piece : deflate_in_pieces(one, 65536)) held.push_back(std::move(piece));
    }
    std::vector<const DeflatedPiece*> pieces;
    for (const SharedPiece& piece : held) pieces.push_back(piece.get());
    const std::string packed = gzip_of_pieces(pieces);
    EXPECT_EQ(http::gzip_decompress(packed).value_or("<not gzip>"), joined);
    // A piece made again is the same bytes.
    if (!c.texts.empty()) EXPECT_EQ(deflate_piece(c.texts.back()).bytes, deflate_piece(c.texts.back()).bytes);

    http::Request accepting;
    accepting.headers = {{"Accept-Encoding", "gzip"}};
    const http::Response zipped = pieces_answer(pieces, accepting);
    const http::Response plain = pieces_answer(pieces, http::Request{});
    EXPECT_EQ(plain.body(), joined);
    EXPECT_EQ(plain.header("content-encoding"), nullptr);
    // No case comes near the limit: the first two join to 0 bytes and the third to 5002, so the
    // exact boundary is not tested here.
    if (joined.size() >= 1000) {
      EXPECT_EQ(zipped.body(), packed);
      ASSERT_NE(zipped.header("content-encoding"), nullptr);
      EXPECT_EQ(*zipped.header("content-encoding"), "gzip");
    } else {
      // Too short to be worth compressing.
      EXPECT_EQ(zipped.body(), joined);
    }
  }
}

TEST(JsonItems, JoinsTheRecordsOfEveryPartInOrder) {
  // Count 0 must give [] and count 1 no comma. The values are multiples of 3, three of them
  // reading [0,3,6], so a part lost, repeated or out of place shows in the text.
  for (std::size_t count : {0u, 1u, 5000u, 20000u}) {
    SCOPED_TRACE(count);
    std::vector<std::int64_t> values(count);
    std::string expected = "[";
    for (std::size_t i = 0; i < count; ++i) {
      values[i] = static_cast<std::int64_t>(i) * 3;
      if (i != 0) expected += ',';
      expected += std::to_string(values[i]);
    }
    expected += "]";
    std::string text;
    http::JsonWriter writer(text);
    write_json_array(writer, json_items(values));
    EXPECT_EQ(text, expected);
  }
}

// A list of records for deflated_runs: each record a number k and a mark;
// its hash ends a run when k % 5 == 4 (the bits that the cut reads are then
// zero), and tells records apart by k.
struct Listed {
  // Has to stay below 2^20, or it would reach the bit that listed_hash sets to keep a run going.
  std::uint64_t key;
  // Can change while the key, and so the hash, stays the same.
  std::uint64_t mark;
};

std::size_t listed_hash(std::uint64_t key) {
  // Key 3 sets bit 20 and its run goes on; key 4 leaves it clear and ends the run. Keys 0 to 39 in
  // order therefore split into 0-4, 5-9 and so on up to 35-39.
  return static_cast<std::size_t>((key << 40) | (key % 5 == 4 ? 0 : std::uint64_t{1} << 20) | key);
}

DeflatedRuns runs_of(const std::vector<Listed>& list, const DeflatedRuns* previous,
                     const std::vector<std::uint64_t>& named) {
  std::vector<std::size_t> hashes;
  std::vector<std::uint64_t> marks;
  for (const Listed& record : list) {
    hashes.push_back(listed_hash(record.key));
    marks.push_back(record.mark);
  }
  std::vector<std::size_t> changed;
  for (std::uint64_t key : named) changed.push_back(listed_hash(key));
  std::sort(changed.begin(), changed.end());
  // Writes a record without a comma. The separators come from deflated_runs: inflated adds none,
  // yet the text it gives must have them.
  return deflated_runs(std::move(hashes), std::move(marks), previous, changed, [&](std::size_t i, std::string& text) {
    text += "{\"key\":" + std::to_string(list[i].key) + ",\"mark\":" + std::to_string(list[i].mark) + "}";
  });
}

std::string inflated(const DeflatedRuns& runs) {
  std::vector<const DeflatedPiece*> pieces;
  for (const RecordsRun& run : runs.runs) pieces.push_back(run.piece.get());
  return http::gzip_decompress(gzip_of_pieces(pieces)).value_or("<not gzip>");
}

TEST(DeflatedRuns, KeepTheRunsThatNoChangeReachesAndGiveTheRunsOfAListMadeAfresh) {
  // 40 records in 8 runs of 5.
  std::vector<Listed> base;
  for (std::uint64_t key = 0; key < 40; ++key) base.push_back(Listed{key, key % 3});
  struct Case {
    const char* name;
    std::function<void(std::vector<Listed>&)> edit;
    std::vector<std::uint64_t> named;  // the records the write names
    std::size_t kept;                  // runs taken as they were
    bool distinct = true;
  };
  // Naming 12 remakes run 10-14 even though its bytes stay the same. Removing 14 merges 10-13 with
  // 15-19, leaving 7 runs, 6 of them old. Removing the first five records also remakes 5-9, which
  // now opens the list and has no comma before it. Moving record 3 behind 30 touches the run it
  // leaves and the one it enters. The second record 12 touches run 10-14 and the one it joins,
  // 30-34.
  const std::vector<Case> cases = {
      {"nothing changed", [](auto&) {}, {}, 8},
      {"one record named", [](auto&) {}, {12}, 7},
      {"a mark moved, nobody named", [](auto& list) { list[17].mark = 9; }, {}, 7},
      {"marks moved in two runs", [](auto& list) { list[0].mark = 9, list[39].mark = 9; }, {}, 6},
      {"a record added inside a run", [](auto& list) { list.insert(list.begin() + 22, Listed{100, 0}); }, {100}, 7},
      {"a record ending a run added", [](auto& list) { list.insert(list.begin() + 22, Listed{104, 0}); }, {104}, 7},
      {"a record added in front", [](auto& list) { list.insert(list.begin(), Listed{100, 0}); }, {100}, 7},
      {"a record added last, in a run of its own", [](auto& list) { list.push_back(Listed{100, 0}); }, {100}, 8},
      {"a record removed inside a run", [](auto& list) { list.erase(list.begin() + 12); }, {12}, 7},
      {"the end of a run removed", [](auto& list) { list.erase(list.begin() + 14); }, {14}, 6},
      {"the first record removed", [](auto& list) { list.erase(list.begin()); }, {0}, 7},
      {"the first run removed", [](auto& list) { list.erase(list.begin(), list.begin() + 5); }, {0, 1, 2, 3, 4}, 6},
      {"a record moved", [](auto& list) { std::rotate(list.begin() + 3, list.begin() + 4, list.begin() + 31); }, {3},
       6},
      {"a record added of a hash already met",
       [](auto& list) { list.insert(list.begin() + 33, Listed{12, 5}); },
       {12},
       6,
       false},
  };
  const DeflatedRuns previous = runs_of(base, nullptr, {});
  // The kept numbers above all count from this split into 8 runs.
  ASSERT_EQ(previous.runs.size(), 8u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Listed> list = base;
    c.edit(list);
    const DeflatedRuns updated = runs_of(list, &previous, c.named);
    const DeflatedRuns fresh = runs_of(list, nullptr, {});
    EXPECT_EQ(updated.distinct, c.distinct);
    EXPECT_EQ(fresh.distinct, c.distinct);
    // Stops here on a mismatch, because the loop reads both lists at the same index.
    ASSERT_EQ(updated.runs.size(), fresh.runs.size());
    std::size_t kept = 0;
    for (std::size_t r = 0; r < updated.runs.size(); ++r) {
      EXPECT_EQ(updated.runs[r].count, fresh.runs[r].count) << r;
      EXPECT_EQ(updated.runs[r].piece->bytes, fresh.runs[r].piece->bytes) << r;
      // Compares pointers, not bytes: a run deflated again to equal bytes does not count as kept.
      for (const RecordsRun& before : previous.runs) kept += before.piece == updated.runs[r].piece ? 1 : 0;
    }
    EXPECT_EQ(kept, c.kept);
    std::string expected;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) expected += ',';
      expected += "{\"key\":" + std::to_string(list[i].key) + ",\"mark\":" + std::to_string(list[i].mark) + "}";
    }
    EXPECT_EQ(inflated(updated), expected);
  }
}

TEST(DeflatedRuns, MarksAreOnePerRecordAndRunsOfAnotherKindAreNeverTaken) {
  const auto write = [](std::size_t i, std::string& text) { text += std::to_string(i); };
  EXPECT_THROW(deflated_runs({1, 2, 3}, {7, 7}, nullptr, {}, write), std::invalid_argument);
  // Runs made without marks cannot tell whether marks moved (each of these
  // small hashes ends a run).
  const DeflatedRuns unmarked = deflated_runs({1, 2, 3}, nullptr, {}, write);
  const DeflatedRuns marked = deflated_runs({1, 2, 3}, {7, 7, 7}, &unmarked, {}, write);
  const DeflatedRuns again = deflated_runs({1, 2, 3}, {7, 7, 7}, &marked, {}, write);
  ASSERT_EQ(marked.runs.size(), 3u);
  ASSERT_EQ(again.runs.size(), 3u);
  for (std::size_t r = 0; r < 3; ++r) {
    // Equal bytes in a different piece show that the unmarked run was made again, while the third
    // list, with the same marks as the second, shares its pieces.
    EXPECT_NE(marked.runs[r].piece, unmarked.runs[r].piece);
    EXPECT_EQ(marked.runs[r].piece->bytes, unmarked.runs[r].piece->bytes);
    EXPECT_EQ(again.runs[r].piece, marked.runs[r].piece);
  }
}

}  // namespace
}  // namespace corvanthel::api::cached_answer
