/*
 * Checks the text rules on UTF-8 strings: decoding, white space, splitting, character classes,
 * case, normalization and quoting. Byte strings go in and are compared with expected bytes, so
 * malformed input is spelled out in hex escapes beside ordinary text. Several tests run more than
 * one function on the same row because the functions must agree with each other, such as the
 * decoder with the validity check, or strip with is_space. Adjacent string literals are split
 * where a hex escape precedes a letter that is also a hex digit, since the escape would otherwise
 * swallow it.
 */
#include "corvanthel/support/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "corvanthel/support/errors.hpp"

namespace support = corvanthel::support;

namespace {

using Pieces = std::vector<std::string>;

// Here a malformed sequence costs one U+FFFD for each byte: E2 82 followed by z gives two.
// decode_utf8_replacing has another rule and gives one for the same truncated sequence.
TEST(Utf8, DecodesEachBadByteAsReplacementCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::u32string code_points;
    bool valid;
  };
  // The overlong, surrogate and past-U+10FFFF rows have the bit pattern of UTF-8 but encode
  // forbidden values, so a decoder checking lead and continuation bits alone would accept them.
  // The row with a real U+FFFD shows that validity cannot be inferred from finding that character
  // in the output.
  const std::vector<Case> cases = {
      {"ascii", "abc", U"abc", true},
      {"two three four bytes", "é€😀", U"é€😀", true},
      {"lone continuation", "a\x80z", U"a\uFFFDz", false},
      {"truncated three byte sequence", "\xE2\x82z", U"\uFFFD\uFFFDz", false},
      {"overlong slash", "\xC0\xAF", U"\uFFFD\uFFFD", false},
      {"encoded surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"real replacement character", "\xEF\xBF\xBD", U"\uFFFD", true},
      {"empty", "", U"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::decode_utf8(c.text), c.code_points);
    EXPECT_EQ(support::code_point_count(c.text), c.code_points.size());
    EXPECT_EQ(support::is_valid_utf8(c.text), c.valid);
    // Sanitizing must equal decoding and encoding again, so valid text comes back byte for byte.
    EXPECT_EQ(support::sanitize_utf8(c.text), support::encode_utf8(c.code_points));
  }
}

TEST(Utf8, EncodingRoundTripsAndReplacesSurrogates) {
  const std::u32string text = U"Zoë Łódź 😀";
  EXPECT_EQ(support::decode_utf8(support::encode_utf8(text)), text);
  // Neither a surrogate nor a value above 0x10FFFF has a UTF-8 form, so each becomes the three
  // bytes of U+FFFD.
  EXPECT_EQ(support::encode_utf8(std::u32string{0xD800, U'a', 0x110000}), "\xEF\xBF\xBD" "a" "\xEF\xBF\xBD");
}

TEST(WhiteSpace, FollowsTheExactSetAtItsEdges) {
  struct Case {
    const char* name;
    char32_t code_point;
    bool space;
  };
  // Rows sit on both sides of each boundary, such as 0x1B and 0x1C, or 0x200A and 0x200B, so a
  // range that is off by one fails. U+180E, U+200B and U+FEFF are not white space despite their
  // names or use.
  const std::vector<Case> cases = {
      {"U+0008 backspace", 0x08, false},  {"U+0009 tab", 0x09, true},
      {"U+000D carriage return", 0x0D, true}, {"U+000E", 0x0E, false},
      {"U+001B escape", 0x1B, false},     {"U+001C file separator", 0x1C, true},
      {"U+001F unit separator", 0x1F, true}, {"U+0020 space", 0x20, true},
      {"U+0021", 0x21, false},            {"U+0085 next line", 0x85, true},
      {"U+00A0 no-break space", 0xA0, true}, {"U+1680 ogham", 0x1680, true},
      {"U+180E mongolian vowel separator", 0x180E, false},
      {"U+2000 en quad", 0x2000, true},   {"U+200A hair space", 0x200A, true},
      {"U+200B zero width space", 0x200B, false},
      {"U+2028 line separator", 0x2028, true}, {"U+2029 paragraph separator", 0x2029, true},
      {"U+202F narrow no-break space", 0x202F, true},
      {"U+205F medium mathematical space", 0x205F, true},
      {"U+3000 ideographic space", 0x3000, true}, {"U+FEFF byte order mark", 0xFEFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::is_space(c.code_point), c.space);
    // The byte scanners of strip must agree with the code-point table.
    const std::string alone = support::encode_utf8(std::u32string(1, c.code_point));
    // Between two letters even a real blank must survive, because strip works from the ends.
    EXPECT_EQ(support::strip("x" + alone + "x"), "x" + alone + "x");
    EXPECT_EQ(support::strip(alone + "x" + alone), c.space ? "x" : alone + "x" + alone);
    EXPECT_EQ(support::is_blank(alone), c.space);
    // The same character must also act as a separator: "a", blank, "b" gives two pieces, and a
    // non-blank leaves one piece.
    EXPECT_EQ(support::split_whitespace("a" + alone + "b").size(), c.space ? 2u : 1u);
  }
}

TEST(WhiteSpace, StripsOnlyTheEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string both, left, right;
  };
  // Scanning backwards over bytes is the delicate part. U+200B (E2 80 8B) shares its first two
  // bytes with the blank U+202F (E2 80 AF), so the whole sequence has to match, and a cut-off E2
  // 80 stays. A stray E2 before a plain space must not stop that space from being removed.
  const std::vector<Case> cases = {
      {"empty", "", "", "", ""},
      {"only blanks", " \t\xC2\xA0\n", "", "", ""},
      {"inner blanks kept", "  Jean  Pierre ", "Jean  Pierre", "Jean  Pierre ", "  Jean  Pierre"},
      {"unicode blanks", "\xE3\x80\x80" "Zoë\xE2\x80\xAF", "Zoë", "Zoë\xE2\x80\xAF", "\xE3\x80\x80" "Zoë"},
      {"zero width space stays", "\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B",
       "\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B"},
      {"bad byte before a blank", "a\xE2 ", "a\xE2", "a\xE2 ", "a\xE2"},
      {"truncated blank is not a blank", "a\xE2\x80", "a\xE2\x80", "a\xE2\x80", "a\xE2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::strip(c.text), c.both);
    EXPECT_EQ(support::lstrip(c.text), c.left);
    EXPECT_EQ(support::rstrip(c.text), c.right);
  }
}

TEST(Split, OnWhiteSpaceDropsEmptyPieces) {
  struct Case {
    const char* name;
    std::string text;
    Pieces pieces;
  };
  // A run of blanks counts as one separator and blanks at the ends yield nothing, so empty or
  // all-blank text gives an empty list.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only blanks", " \t \xE2\x80\xA8 ", {}},
      {"runs of mixed blanks", "  de\t la\xC2\xA0\xC2\xA0" "Fontaine\n", {"de", "la", "Fontaine"}},
      {"file separator splits", "a\x1C" "b", {"a", "b"}},
      {"zero width space joins", "a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},
      {"bad bytes stay in their piece", "\xFF" "a \x80", {"\xFF" "a", "\x80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::split_whitespace(c.text), c.pieces);
  }
}

TEST(Split, OnSeparatorKeepsEmptyPieces) {
  struct Case {
    const char* name;
    std::string text;
    std::string separator;
    Pieces pieces;
  };
  // Each separator ends a piece, so n separators give n + 1 pieces, and empty text gives one empty
  // piece. Matches are taken from the left without overlap: in "aaa" the first "aa" is used up,
  // leaving "" and "a".
  const std::vector<Case> cases = {
      {"empty text gives one empty piece", "", ",", {""}},
      {"inner empty piece", "a,,b", ",", {"a", "", "b"}},
      {"separator at both ends", ",a,", ",", {"", "a", ""}},
      {"word separator", "cousin ou neveu", " ou ", {"cousin", "neveu"}},
      {"separator absent", "oncle", " ou ", {"oncle"}},
      {"overlapping candidates", "aaa", "aa", {"", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::split(c.text, c.separator), c.pieces);
  }
  // An empty separator would match at each position without advancing, so it is refused.
  EXPECT_THROW(support::split("abc", ""), support::ValueError);
}

TEST(CharacterClasses, FollowGeneralCategories) {
  struct Case {
    const char* name;
    char32_t code_point;
    bool word, digit, alnum, printable;
  };
  // The classes differ at their edges: the underscore is a word character but not alphanumeric, Nl
  // and No characters are alphanumeric but not decimal digits, and a combining mark is printable
  // without being a word character. The ordinary space is printable while the no-break space is
  // not, which quoted_text shows by escaping it.
  const std::vector<Case> cases = {
      {"ascii letter", U'a', true, false, true, true},
      {"underscore", U'_', true, false, false, true},
      {"ascii digit", U'7', true, true, true, true},
      {"arabic-indic digit", 0x0663, true, true, true, true},
      {"roman numeral (Nl)", 0x2163, true, false, true, true},
      {"vulgar fraction (No)", 0x00BD, true, false, true, true},
      {"combining acute", 0x0301, false, false, false, true},
      {"hyphen", U'-', false, false, false, true},
      {"ordinary space", U' ', false, false, false, true},
      {"no-break space (Zs)", 0x00A0, false, false, false, false},
      {"delete (Cc)", 0x7F, false, false, false, false},
      {"soft hyphen (Cf)", 0x00AD, false, false, false, false},
      {"line separator (Zl)", 0x2028, false, false, false, false},
      {"private use (Co)", 0xE000, false, false, false, false},
      {"unassigned (Cn)", 0x0378, false, false, false, false},
      {"emoji", 0x1F600, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::is_word_character(c.code_point), c.word);
    EXPECT_EQ(support::is_decimal_digit(c.code_point), c.digit);
    EXPECT_EQ(support::is_alphanumeric(c.code_point), c.alnum);
    EXPECT_EQ(support::is_printable(c.code_point), c.printable);
  }
  // Canonical ordering sorts adjacent marks by these classes, so a cedilla (202) goes before an
  // acute (230); class 0 is a base character that marks are not moved across.
  EXPECT_EQ(support::combining_class(0x0301), 230);
  EXPECT_EQ(support::combining_class(0x0327), 202);
  EXPECT_EQ(support::combining_class(U'e'), 0);
}

TEST(CaseFolding, FoldsTheWholeTextFully) {
  struct Case {
    const char* name;
    std::string text, folded;
  };
  // Full folding may lengthen the text, as "ß" becomes "ss", so the result cannot be written over
  // the input in place. Final sigma folds to the ordinary sigma whatever its position, which
  // to_lower does not do.
  const std::vector<Case> cases = {
      {"accented capitals", "Saint-ÉTIENNE", "saint-étienne"},
      {"pure ascii", "MONTPELLIER", "montpellier"},
      {"sharp s expands", "Strauß", "strauss"},
      {"ligature expands", "\xEF\xAC\x81geac", "figeac"},
      {"final sigma folds to sigma", "ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"capital I with dot keeps its dot", "İ", "i\xCC\x87"},
      {"oe ligature stays", "Œuvre", "œuvre"},
      {"bad byte becomes replacement", "A\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::casefold(c.text), c.folded);
  }
}

TEST(Normalization, DecomposesAndDropsOnlyCombiningMarks) {
  struct Case {
    const char* name;
    std::string text, decomposed, without_marks;
  };
  // Compatibility decomposition splits accents and also replaces full-width letters and fractions,
  // but "œ" and "ø" have no decomposition and stay. The spacing diaeresis turns into a blank plus
  // a mark, so dropping marks leaves a blank rather than nothing.
  const std::vector<Case> cases = {
      {"diaeresis", "Zoë", "Zoe\xCC\x88", "Zoe"},
      {"cedilla and acute", "François Élie", "Franc\xCC\xA7ois E\xCC\x81lie", "Francois Elie"},
      {"ligatures without decomposition stay", "œ æ ø ł", "œ æ ø ł", "œ æ ø ł"},
      {"full width letters", "\xEF\xBC\xA1\xEF\xBC\xA2", "AB", "AB"},
      {"vulgar fraction", "½", "1\xE2\x81\x84" "2", "1\xE2\x81\x84" "2"},
      {"spacing diaeresis keeps its blank", "¨", " \xCC\x88", " "},
      {"ascii untouched", "Paris 75001", "Paris 75001", "Paris 75001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::nfkd(c.text), c.decomposed);
    EXPECT_EQ(support::drop_combining_marks(support::nfkd(c.text)), c.without_marks);
  }
  EXPECT_EQ(support::nfc("Zoe\xCC\x88"), "Zoë");
  // Folding comes before decomposition: the black-letter H folds to nothing
  // else and only then decomposes to a capital H.
  EXPECT_EQ(support::nfkd(support::casefold("ℌ")), "H");
}

// The normalizers are shared by every worker thread; in a test process of
// its own these calls are the first the text rules make, from threads that
// start one after another with nothing else ordering them.
TEST(Normalization, ManyThreadsAtOnceGetTheSameResults) {
  constexpr int kThreads = 8;
  // Sized before the threads start: each thread writes its own element, and no reallocation can
  // move the strings under the others.
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([&, t] {
      results[t] = support::nfkd("François") + "|" + support::nfc("Zoe\xCC\x88") + "|" +
                   support::drop_combining_marks("E\xCC\x81lie") + "|" +
                   std::to_string(support::combining_class(0x301));
    });
  }
  // Joining all threads comes first, since it makes their writes visible before the results are
  // read.
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, "Franc\xCC\xA7ois|Zoë|Elie|230");
}

TEST(CaseMapping, LowersAndUppersFullyInTheRootLocale) {
  struct Case {
    const char* name;
    std::string text, lower, upper;
  };
  // Lowercasing looks at context: the last sigma of a word becomes "ς" and the others "σ", with a
  // blank ending the word. The root locale keeps the dot on a lowered "I", which Turkish rules
  // would remove. Uppercasing can lengthen text, as in "ß" to "SS".
  const std::vector<Case> cases = {
      {"final sigma", "ΣΊΣΥΦΟΣ", "σίσυφος", "ΣΊΣΥΦΟΣ"},
      {"sigma before a blank is final", "ΟΔΟΣ ΟΔΟΣ", "οδος οδος", "ΟΔΟΣ ΟΔΟΣ"},
      {"sharp s lowers to itself", "Strauß", "strauß", "STRAUSS"},
      {"capital I stays dotted", "ISTANBUL", "istanbul", "ISTANBUL"},
      {"capital I with dot", "İ", "i\xCC\x87", "İ"},
      {"french accents", "Élodie Nœl", "élodie nœl", "ÉLODIE NŒL"},
      {"ligature uppers to two letters", "\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::to_lower(c.text), c.lower);
    EXPECT_EQ(support::to_upper(c.text), c.upper);
  }
  // The ASCII form leaves the bytes of "É" alone, so just the ASCII capitals change.
  EXPECT_EQ(support::ascii_lower("ÉCOLE Ab"), "École ab");
}

TEST(CaseMapping, IsUpperNeedsACasedCharacterAndNoLowerOrTitle) {
  struct Case {
    const char* name;
    std::string text;
    bool upper;
  };
  // The test is on Unicode case properties, not letter categories, so a roman numeral or a circled
  // letter can count as upper. Digits and marks are neutral, but without one cased character the
  // answer is false, and a single titlecase or lowercase character makes it false too.
  const std::vector<Case> cases = {
      {"capitals", "DUPONT", true},
      {"capitals with digits and marks", "SAINT-ÉTIENNE 2", true},
      {"one lowercase", "DUPONt", false},
      {"no cased character", "1234 -", false},
      {"empty", "", false},
      {"titlecase digraph", "ǅ", false},
      {"uppercase digraph", "Ǆ", true},
      {"roman numeral has the Uppercase property", "Ⅻ", true},
      {"circled capital letter", "Ⓐ", true},
      {"modifier small letter is lowercase", "ABᵃ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::is_upper(c.text), c.upper);
  }
}

TEST(QuotedText, QuotesAndEscapesNonPrintableCodePoints) {
  struct Case {
    const char* name;
    std::string text, quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "ABC", "'ABC'"},
      {"empty", "", "''"},
      {"single quote only", "l'abbé", "\"l'abbé\""},
      {"both quotes", "l'\"x\"", "'l\\'\"x\"'"},
      {"double quote only", "a\"b", "'a\"b'"},
      {"backslash", "a\\b", "'a\\\\b'"},
      {"line feed tab carriage return", "a\nb\tc\rd", "'a\\nb\\tc\\rd'"},
      {"trailing line feed", "0123\n", "'0123\\n'"},
      {"nul and escape", std::string("\0\x1B", 2), "'\\x00\\x1b'"},
      {"delete", "\x7F", "'\\x7f'"},
      {"next line and no-break space", "\xC2\x85\xC2\xA0", "'\\x85\\xa0'"},
      {"ordinary space kept", "a b", "'a b'"},
      {"zero width space", "\xE2\x80\x8B", "'\\u200b'"},
      {"line separator", "\xE2\x80\xA8", "'\\u2028'"},
      {"plane 15 private use", "\xF3\xB0\x80\x80", "'\\U000f0000'"},
      {"letters outside ascii unchanged", "Zoë œ 😀", "'Zoë œ 😀'"},
      {"bad byte as replacement character", "a\xFF", "'a\xEF\xBF\xBD'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::quoted_text(c.text), c.quoted);
  }
}

TEST(AsciiRules, SpacesCaseAndPrefixesTouchOnlyAscii) {
  EXPECT_TRUE(support::is_ascii("Dupont, 12 rue"));
  EXPECT_FALSE(support::is_ascii("Zoë"));
  const std::string ascii_spaces = " \t\n\v\f\r";
  for (char c : ascii_spaces) EXPECT_TRUE(support::is_ascii_space(c)) << int(c);
  // The separators 0x1C-0x1F are white space of the text rules, never ASCII space.
  EXPECT_TRUE(support::is_space(U'\x1C'));
  EXPECT_FALSE(support::is_ascii_space('\x1C'));
  EXPECT_TRUE(support::is_blank_or_tab('\t'));
  EXPECT_FALSE(support::is_blank_or_tab('\n'));

  struct Case {
    const char* name;
    std::string left, right;
    bool equal;
  };
  // In UTF-8 "É" is C3 89 and "é" is C3 A9, which differ just in bit 0x20; setting that bit on
  // each byte, instead of on A to Z, would make them equal.
  const std::vector<Case> cases = {
      {"letters of both cases", "Content-Type", "content-TYPE", true},
      {"lengths differ", "Range", "Ranges", false},
      {"non-ASCII letters kept apart", "É", "é", false},
      {"punctuation unchanged", "a-b", "A_B", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::equals_ignoring_ascii_case(c.left, c.right), c.equal);
  }
  EXPECT_TRUE(support::starts_with_ignoring_ascii_case("HTTPS://example.org", "https:"));
  // Text shorter than the prefix must give false without reading past its end.
  EXPECT_FALSE(support::starts_with_ignoring_ascii_case("http", "https:"));
  EXPECT_EQ(support::ascii_lower('Q'), 'q');
  // '[' is the character right after 'Z', so it catches a range that is one too long.
  EXPECT_EQ(support::ascii_lower('['), '[');
}

}  // namespace
