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
