/*
 * Checks how text is folded for comparison and how it is escaped for a LIKE pattern. Folding has
 * two paths, fold_text with its table shortcut and the whole-text folding by ICU, and they must
 * give the same result. Fixed examples hold both to a literal, then a sweep compares them with
 * each other. The last test joins the two halves: text is folded first and escaped afterwards.
 */
#include "corvanthel/storage/text_folding.hpp"

#include <gtest/gtest.h>

#include <string>

#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/text.hpp"

namespace tf = corvanthel::storage::text_folding;

TEST(FoldText, IgnoresCaseAccentsAndLigatures) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Case is folded before compatibility forms are replaced, and not again after: full width "Ａ"
  // has a small form and ends as "a", while "ℌ" has none and ends as a capital "H". A stroke is
  // not a separate mark, so "Łódź" loses its accents but keeps "ł".
  const Case cases[] = {
      {"accented", "Lefèvre", "lefevre"},
      {"capital accent", "ÉMILE", "emile"},
      {"lower accent", "émile", "emile"},
      {"plain", "Emile", "emile"},
      {"oe ligature", "Œillet", "oeillet"},
      {"oe ligature in capitals", "ŒILLET", "oeillet"},
      {"ae ligature in capitals", "ÆSIR", "aesir"},
      {"sharp s", "Strauß", "strauss"},
      {"capital sharp s", "STRAUẞ", "strauss"},
      {"fi ligature", "ﬁn", "fin"},
      {"ij ligature", "Ĳssel", "ijssel"},
      {"full width", "ＡＢｃ", "abc"},
      {"fraction", "½", "1\u20442"},
      {"black-letter capital stays capital", "ℌ", "H"},
      {"dotted capital I", "İstanbul", "istanbul"},
      {"o with stroke", "Ørsted", "ørsted"},
      {"l with stroke", "Łódź", "łodz"},
      {"hyphen and blanks kept", " Jean-Pierre  ", " jean-pierre  "},
      {"empty", "", ""},
      {"Greek final sigma", "ΣΊΣΥΦΟΣ", "σισυφοσ"},
      {"Vietnamese", "Nguyễn", "nguyen"},
      {"Hangul decomposes", "한", "\u1112\u1161\u11ab"},
      {"outside the table after a table letter", "é中É", "e中e"},
      // Only combining class counts, not the category: the grapheme joiner and
      // the spacing vowel signs have class 0 and stay, the virama goes.
      {"grapheme joiner kept", "a\u034Fb", "a\u034Fb"},
      {"virama removed", "हिन्दी", "हिनदी"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tf::fold_text(c.input), c.expected);
    EXPECT_EQ(tf::detail::fold_text_with_icu(c.input), c.expected);
  }
}

TEST(FoldText, TableAgreesWithWholeTextFoldingForEveryCommonCharacter) {
  // The shortcut folds code points one by one; ICU folds whole texts.
  for (char32_t c = 1; c < 0x2000; ++c) {
    // The letters after the character show that folding carries on correctly behind it. The range
    // ends below the surrogates, so each value encodes as valid UTF-8.
    std::string text = corvanthel::support::encode_utf8(std::u32string(1, c) + U"Ab");
    ASSERT_EQ(tf::fold_text(text), tf::detail::fold_text_with_icu(text)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(FoldText, NoneStaysNoneAndInvalidUtf8IsRefused) {
  EXPECT_EQ(tf::fold_optional_text(std::nullopt), std::nullopt);
  EXPECT_EQ(tf::fold_optional_text(std::string("Émile")), "emile");
  // A byte that UTF-8 never uses, then a lead byte cut off by the end of the text.
  EXPECT_THROW(tf::fold_text("ab\xff"), corvanthel::support::ValueError);
  EXPECT_THROW(tf::fold_text("é\xc3"), corvanthel::support::ValueError);
}

TEST(EscapeLike, PrecedesWildcardsAndTheEscapeCharacterByABackslash) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"all three", "100%_a\\b", "100\\%\\_a\\\\b"},
      {"none", "Dupont", "Dupont"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tf::escape_like(c.input), c.expected);
  }
  EXPECT_EQ(tf::LIKE_ESCAPE_CHARACTER, "\\");
  // Folding first turns the small percent sign into "%", which then is escaped.
  EXPECT_EQ(tf::escape_like(tf::fold_text("\uFE6A")), "\\%");
}
