// The multipart splitter fed in pieces of every size: the parts come out the
// same whatever the cuts, and malformed bodies are refused.
#include "corvanthel/http/multipart_stream.hpp"

#include <gtest/gtest.h>

namespace http = corvanthel::http;

namespace {

// "name|filename|type=data" for each part, "!" when refused, "…" when unfinished.
std::string split(const std::string& body, std::size_t piece) {
  // Both callbacks append to this one string, so it also records the order in which heads and data
  // arrive.
  std::string out;
  http::MultipartSplitter splitter(
      "B0",
      [&](const http::MultipartPartHead& head) {
        // The "=" is written with the head, so a part without data still shows, as in "e||=".
        out += head.name + "|" + head.filename + "|" + head.content_type + "=";
        return true;
      },
      [&](const char* data, std::size_t size) {
        out.append(data, size);
        return true;
      });
  // The last piece is shorter when the size does not divide the body. A piece of 0 would never
  // advance.
  for (std::size_t at = 0; at < body.size(); at += piece) {
    // Stops at the first refusal. Both callbacks always return true, so the refusal comes from the
    // splitter's own checks.
    if (!splitter.feed(body.data() + at, std::min(piece, body.size() - at))) return out + "!";
  }
  return splitter.finished() ? out : out + "…";
}

TEST(MultipartSplitter, GivesTheSamePartsWhateverTheCuts) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // In the first case "\r\n-B0x" begins like a delimiter but is not one, and has to come out as
  // data. The line break before a real delimiter belongs to the delimiter: "Portrait" ends without
  // it. The preamble and the epilogue are dropped.
  const std::vector<Case> cases = {
      {"file and field",
       "--B0\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"a \\\"b\\\".jpg\"\r\n"
       "Content-Type: image/jpeg\r\n\r\nJP\r\n-B0x\r\n--B0\r\nContent-Disposition: form-data; "
       "name=title\r\n\r\n"
       "Portrait\r\n--B0--\r\nepilogue",
       "photo|a \"b\".jpg|image/jpeg=JP\r\n-B0xtitle||=Portrait"},
      {"preamble and empty part",
       "ignored\r\n--B0\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--B0--", "e||="},
      {"no closing delimiter", "--B0\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc",
       "a||=…"},  // the held-back tail is never given
      {"not form data", "--B0\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nabc\r\n--B0--", "!"},
      {"head line without colon", "--B0\r\nnonsense\r\n\r\nabc\r\n--B0--", "!"},
  };
  for (const Case& c : cases) {
    // Pieces of one byte put a cut at each place where a delimiter or a head can be split; the
    // last size feeds the body whole.
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.body.size()}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(split(c.body, piece), c.expected);
    }
  }
}

TEST(MultipartBoundary, IsReadFromTheContentType) {
  EXPECT_EQ(http::multipart_boundary("multipart/form-data; boundary=----x12"), "----x12");
  EXPECT_EQ(http::multipart_boundary("multipart/form-data; charset=utf-8; boundary=\"a b\""), "a b");
  EXPECT_EQ(http::multipart_boundary("multipart/form-data"), std::nullopt);
  // 71 characters, one more than the 70 that the multipart standard allows.
  EXPECT_EQ(http::multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'x')), std::nullopt);
}

TEST(MultipartSplitter, ABackslashInQuotesEscapesOnlyAQuoteOrABackslash) {
  struct Case {
    const char* name;
    std::string sent;  // the quoted filename parameter as on the wire
    std::string filename;
  };
  // In C:\Users the backslash stands before a U and is kept; in \"b\" it is dropped and the quote
  // stays.
  const std::vector<Case> cases = {
      {"a Windows path", R"("C:\Users\moi\arbre.ged")", R"(C:\Users\moi\arbre.ged)"},
      {"a backslash before a digit", R"("rapport\2020\janvier.txt")", R"(rapport\2020\janvier.txt)"},
      {"escaped quotes", R"("a \"b\".jpg")", R"(a "b".jpg)"},
      {"an escaped backslash", R"("a\\b.txt")", R"(a\b.txt)"},
      {"empty", R"("")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "--B0\r\nContent-Disposition: form-data; name=\"f\"; filename=" + c.sent +
                             "\r\n\r\nx\r\n--B0--\r\n";
    // Stays empty unless the head callback runs, which the assertion below checks before the head
    // is used.
    std::optional<http::MultipartPartHead> seen;
    http::MultipartSplitter splitter(
        "B0",
        [&](const http::MultipartPartHead& head) {
          seen = head;
          return true;
        },
        [](const char*, std::size_t) { return true; });
    ASSERT_TRUE(splitter.feed(body.data(), body.size()));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->filename, c.filename);
    // Holds for the empty name too: filename="" is not the same as no filename parameter.
    EXPECT_TRUE(seen->has_filename);
  }
}

}  // namespace
