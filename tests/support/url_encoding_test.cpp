/*
 * Checks percent and form encoding in both directions. Encoding works on UTF-8 bytes;
 * percent_decode repairs ill-formed bytes into U+FFFD, while percent_decode_bytes hands them back
 * raw. The form functions build on pairs, with "+" standing for a blank.
 */
#include "corvanthel/support/url_encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanthel::support {
namespace {

TEST(DecodeUtf8Replacing, ReplacesEachMaximalIllFormedSubpartOnce) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // E2 82 is a valid start cut short, so it becomes one U+FFFD. After ED the byte A0 is not
  // allowed, so the surrogate breaks into three separate errors.
  const std::vector<Case> cases = {
      {"valid", "Saint-\xc3\x89tienne", "Saint-\xc3\x89tienne"},
      {"truncated three-byte sequence", "a\xe2\x82z", "a\xef\xbf\xbdz"},
      {"lone continuation bytes", "\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong lead", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut at the end", "\xf0\x9f\x98", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_utf8_replacing(c.bytes), c.expected);
  }
}

TEST(PercentDecode, DecodesAsciiRunsAndKeepsOtherCharacters) {
  EXPECT_EQ(percent_decode("a%20b%2F"), "a b/");
  EXPECT_EQ(percent_decode("%C3%A9t%C3%A9"), "été");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%C3"), "\xef\xbf\xbd");
  EXPECT_EQ(percent_decode("é%41"), "éA");
}

TEST(PercentDecodeBytes, DecodesValidEscapesOnlyAndPlusOnRequest) {
  EXPECT_EQ(percent_decode_bytes("a%41%2f%C3"), "aA/\xc3");
  // A percent sign without two hex digits stays as text, and scanning resumes at the next
  // character, so "%%41" gives "%A".
  EXPECT_EQ(percent_decode_bytes("%4%zz%%41"), "%4%zz%A");
  EXPECT_EQ(percent_decode_bytes("a+b%2B"), "a+b+");
  EXPECT_EQ(percent_decode_bytes("a+b%2B", true), "a b+");
}

TEST(FormEncoding, EncodesUnreservedBytesOnlyAndBlanksAsPlus) {
  EXPECT_EQ(form_encode_component("Saint-Étienne, Loire"), "Saint-%C3%89tienne%2C+Loire");
  EXPECT_EQ(form_encode_component("~*/"), "~%2A%2F");
  EXPECT_EQ(form_encode({{"q", ""}, {"format", "jsonv2"}}), "q=&format=jsonv2");
  // The second argument lists characters to leave as they are; "é" is not among them and becomes
  // its two escaped bytes.
  EXPECT_EQ(percent_encode("/fiche/é?a=1", ":/%#?=@[]!$&'()*+,;"), "/fiche/%C3%A9?a=1");
}

TEST(FormDecode, SplitsFieldsKeepsBlankValuesAndSkipsEmptyFields) {
  const std::vector<FormPair> expected = {{"a", "1"}, {"b", ""}, {"c", ""}, {"d e", "f+g"}};
  // "+" must be decoded before the escapes, or the %2B in "f%2Bg" would end up as a blank.
  EXPECT_EQ(form_decode("a=1&&b=&c&d+e=f%2Bg&"), expected);
  EXPECT_EQ(form_decode(""), std::vector<FormPair>{});
  // A field is split at its first "=", so later ones belong to the value.
  EXPECT_EQ(form_decode("x=a=b"), (std::vector<FormPair>{{"x", "a=b"}}));
}

}  // namespace
}  // namespace corvanthel::support
