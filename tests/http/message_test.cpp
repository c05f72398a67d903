/*
 * Pins the small text rules for media types and header names, calling the helpers directly on
 * literals.
 */
#include "corvanthel/http/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http = corvanthel::http;

TEST(MediaTypeEssence, KeepsTheTypeBeforeParametersInLowerCaseWithoutOptionalWhiteSpace) {
  struct Case {
    std::string content_type;
    std::string essence;
  };
  // In the second case the blank before the semicolon goes with the parameters. The line feed in
  // "text/plain\n" stays, being neither blank nor tab.
  const std::vector<Case> cases = {
      {"application/json", "application/json"},
      {"Application/JSON ; charset=utf-8", "application/json"},
      {" \ttext/html\t;q=1", "text/html"},
      {"image/svg+xml", "image/svg+xml"},
      {"multipart/form-data; boundary=X", "multipart/form-data"},
      // Only blanks and tabs are optional white space; ASCII letters alone change case.
      {"text/plain\n", "text/plain\n"},
      {"TEXT/\xC3\x89T\xC3\x89", "text/\xC3\x89t\xC3\x89"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(http::media_type_essence(c.content_type), c.essence);
  }
  EXPECT_EQ(http::trim_optional_white_space(" \t W/\"a\" \t"), "W/\"a\"");
  EXPECT_EQ(http::trim_optional_white_space(" \t "), "");
}

TEST(HeaderNames, CompareWithoutTheCaseOfAsciiLettersOnly) {
  EXPECT_TRUE(http::same_header_name("Content-Type", "content-TYPE"));
  EXPECT_FALSE(http::same_header_name("Content-Type", "Content-Typ"));
  // É and é differ in their second UTF-8 byte, 89 against A9, and bytes outside ASCII are compared
  // as they are.
  EXPECT_FALSE(http::same_header_name("X-\xC3\x89", "x-\xC3\xA9"));
  const http::HeaderList headers = {{"Vary", "a"}, {"vary", "b"}};
  ASSERT_NE(http::find_header(headers, "VARY"), nullptr);
  // Two fields match; the first in the list is the one returned.
  EXPECT_EQ(*http::find_header(headers, "VARY"), "a");
  EXPECT_EQ(http::find_header(headers, "Varys"), nullptr);
}
