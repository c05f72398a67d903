// Whole-profile answers written in parts and compressed in blocks give the
// very bytes of their plain forms.
#include "corvanthel/api/cached_answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanthel/http/gzip.hpp"

namespace corvanthel::api::cached_answer {
namespace {

TEST(GzipInParts, InflatesToTheDataWhateverTheBlocks) {
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "{\"identifier\":\"" + std::to_string(i * 7919) + "\",\"é\":null},";
  struct Case {
    const char* name;
    std::string data;
    std::size_t block_size;
  };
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
  const std::vector<Case> cases = {
      {"no piece", {}},
      {"one empty piece", {""}},
      {"empty pieces between", {"[", "", text.substr(0, 5000), "", "]"}},
      {"pieces made in blocks", {text, text.substr(7, 100000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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

}  // namespace
}  // namespace corvanthel::api::cached_answer
