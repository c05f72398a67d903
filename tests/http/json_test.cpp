/*
 * Checks the JSON writers, the two readers (a tree of values and a compact document) and the
 * record reader built on them. The tree reader serves as the reference: the same text goes through
 * both readers, and their refusals, error positions and rewritten JSON must agree. The global
 * allocation operators are replaced for the whole program, so that a countdown can make one chosen
 * allocation throw in the middle of a reading. Random edits of valid texts then drive the parsers
 * and the record reader together.
 */
#include "corvanthel/http/json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <random>

#include "corvanthel/http/json_document.hpp"
#include "corvanthel/http/record.hpp"

namespace http = corvanthel::http;

// This test program's allocator can be told to fail the n-th allocation of
// the current thread, once.
namespace {
// Counts the allocations still allowed to succeed; at 0 the next one throws. Being thread-local,
// it is neither used up nor set off by allocations of other threads.
thread_local long allocations_before_failure = -1;  // -1: never fail

// Arms the countdown for one scope. The destructor disarms it whether the failure came or not, so
// code after the scope allocates normally.
class FailingAllocation {
 public:
  // With after = 2, two allocations succeed and the third throws.
  explicit FailingAllocation(long after) { allocations_before_failure = after; }
  ~FailingAllocation() { allocations_before_failure = -1; }
  // A copy would share the one countdown of the thread, and its destructor would disarm it while
  // the first object is still in scope.
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};
}  // namespace

// Replaces the global operator for the whole program, the test framework included; unless the
// countdown is armed it behaves like the ordinary one.
void* operator new(std::size_t size) {
  if (allocations_before_failure == 0) {
    // Disarmed before throwing, so that the code handling the failure can allocate again.
    allocations_before_failure = -1;
    throw std::bad_alloc();
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
  // malloc(0) may return null, which would pass for exhausted memory; asking for one byte keeps a
  // null result a sure sign of failure.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so that array allocations use the same countdown and the
// same malloc.
void* operator new[](std::size_t size) { return ::operator new(size); }
// Out of line, so that the compiler never sees free() meet a new expression.
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
// The memory comes from malloc in both forms of new, so each form of delete has to end in free.
[[gnu::noinline]] void operator delete[](void* memory) noexcept { std::free(memory); }
// The sized forms ignore the size, which free does not need.
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

TEST(JsonWriter, WritesCompactObjectsInTheOrderGiven) {
  // The keys are given out of alphabetical order, so a writer that sorted them would fail.
  http::JsonValue value(http::JsonObject{{"zeta", 1}, {"alpha", nullptr}, {"list", http::JsonArray{true, "é"}}});
  EXPECT_EQ(http::to_json(value), R"({"zeta":1,"alpha":null,"list":[true,"é"]})");
}

TEST(JsonWriter, EscapesQuotesAndControlsAndReplacesBadBytes) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Each byte that belongs to no valid UTF-8 sequence becomes one U+FFFD (EF BF BD): the three
  // surrogate bytes give three of them. Literals such as "\xDF" "e" are split because a
  // hexadecimal escape would otherwise take the letter e as one more digit.
  const std::vector<Case> cases = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"delete stays raw", "\x7f", "\"\x7f\""},
      {"accents stay raw", "Élément introuvable.", "\"Élément introuvable.\""},
      {"slash stays raw", "a/b", "\"a/b\""},
      {"latin-1 byte replaced", "Stra\xDF" "e", "\"Stra\xEF\xBF\xBD" "e\""},
      {"truncated sequence replaced", "\xC3", "\"\xEF\xBF\xBD\""},
      {"surrogate bytes replaced", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"four-byte kept", "\xF0\x9F\x8C\xB3", "\"\xF0\x9F\x8C\xB3\""},
      {"runs of plain text between escapes", "ab\"cd\\ef\ngh\x01ij\xC3\xA9kl\xC3mn",
       "\"ab\\\"cd\\\\ef\\ngh\\u0001ij\xC3\xA9kl\xEF\xBF\xBDmn\""},
      {"escapes at both ends", "\"plain\\", R"("\"plain\\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts empty, so the expected text shows that the function adds the surrounding quotes
    // itself.
    std::string out;
    http::append_json_string(out, c.input);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(JsonWriter, WritesDoublesAsTheirShortestRoundTripText) {
  struct Case {
    double value;
    const char* expected;
  };
  // A whole number keeps its ".0" (123.0, -2.0) and so still reads as a floating-point value. The
  // exponent form appears at 1e16 and at 1e-5, while 1234567890123456.0 and 0.0001 stay plain.
  // Infinity and NaN have no JSON form and become null.
  const std::vector<Case> cases = {
      {123.0, "123.0"},     {48.8566, "48.8566"}, {-0.1, "-0.1"},        {0.30000000000000004, "0.30000000000000004"},
      {1e16, "1e+16"},      {1e-5, "1e-05"},      {0.0001, "0.0001"},    {1234567890123456.0, "1234567890123456.0"},
      {3e-7, "3e-07"},      {1.5e300, "1.5e+300"}, {0.0, "0.0"},         {-2.0, "-2.0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(http::format_json_number(c.value), c.expected);
  }
}

TEST(JsonParser, ReadsValuesAndKeepsTheLastOfRepeatedKeys) {
  // "a" comes twice and the later 2 wins over the 1. The value of "big" is 2^64 - 1, too large for
  // a signed 64-bit integer, so the test asks only that it is a number.
  auto value = http::parse_json(R"({"a":1,"b":[1.5,"x",null,false],"a":2,"big":18446744073709551615})");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->find("a")->as_integer(), 2);
  EXPECT_TRUE(value->find("b")->as_array()[2].is_null());
  EXPECT_TRUE(value->find("big")->is_number());
}

TEST(JsonParser, RefusesWhatIsNotStrictJson) {
  struct Case {
    const char* name;
    std::string text;
    // Counted in characters from 0, not in bytes: in the last case the x is the character at 4
    // although é takes two bytes and puts it at byte 5. SIZE_MAX marks a case whose position is
    // not checked.
    std::size_t position;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"trailing comma", "[1,]", 3},
      {"comment", "{} // x", 3},
      {"nan", "NaN", 0},
      {"bad utf-8 in a string", "\"\xC3(\"", SIZE_MAX},
      {"two values", "{} {}", 3},
      {"accents count as one character", "\"é\" x", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::JsonParseError error;
    EXPECT_FALSE(http::parse_json(c.text, &error));
    if (c.position != SIZE_MAX) {
      EXPECT_EQ(error.position, c.position);
    }
  }
}

// Running out of memory is no fault of the text: whichever allocation of the
// reading fails, the failure reaches the caller instead of a refusal (a 422).
TEST(JsonParser, LetsEveryAllocationFailurePass) {
  // Nested arrays and objects, and a string too long for the usual in-place buffer, give the
  // readers several allocations to fail.
  const std::string text =
      R"({"name":"Anne-Marie de la Fontaine","dates":[1900,{"year":2000.5}],"note":null,"ok":true,"n":-3})";
  // The tree, and the compact document read back as a tree.
  const std::function<std::optional<http::JsonValue>()> readers[] = {
      [&] { return http::parse_json(text); },
      [&]() -> std::optional<http::JsonValue> {
        // This reader covers two stages: building the document, then turning it into a tree. An
        // allocation may fail in either one.
        auto document = http::parse_json_document(text);
        if (!document) return std::nullopt;
        return document->root().to_value();
      }};
  for (const auto& reader : readers) {
    long failed = 0;
    // Round n lets n allocations through and fails the next. The loop has no bound of its own: it
    // ends with the first n that the reading never reaches.
    for (long n = 0;; ++n) {
      SCOPED_TRACE(n);
      // Declared outside the armed scope, so that the result outlives it and is examined with the
      // countdown off.
      std::optional<http::JsonValue> parsed;
      bool threw = false;
      {
        // The inner braces end this object before the checks below, which allocate for their own
        // messages and must not be the ones to fail.
        FailingAllocation failing(n);
        try {
          parsed = reader();
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      }
      if (threw) {
        ++failed;
        continue;
      }
      // Allocation n never came: the whole text was read.
      ASSERT_TRUE(parsed) << "an allocation failure became a refusal of the text";
      EXPECT_EQ(parsed->find("dates")->as_array()[1].find("year")->as_number(), 2000.5);
      break;
    }
    // Shows that the countdown really struck: a reading that met no failure at all would pass the
    // loop in its first round.
    EXPECT_GT(failed, 0);
  }
}

TEST(JsonParser, RefusesNestingBeyondTheBoundWithoutExhaustingTheStack) {
  // The depths lie far on either side of the bound, 500 accepted and 100000 refused; texts of 512
  // and 513 levels are compared between the two readers in the next test.
  EXPECT_TRUE(http::parse_json(std::string(500, '[') + std::string(500, ']')));
  EXPECT_FALSE(http::parse_json(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_TRUE(http::parse_json_document(std::string(500, '[') + std::string(500, ']')));
  EXPECT_FALSE(http::parse_json_document(std::string(100000, '[') + std::string(100000, ']')));
}

// The compact document accepts and refuses exactly what the tree reader does,
// at the same positions, and holds the same values: the same JSON written
// back, from the document itself and from its tree, the same last member of
// a repeated key.
TEST(JsonDocument, ReadsEveryTextAsTheTreeReaderDoes) {
  std::string many = "[";
  // Builds an array of 70000 small objects, with a comma before each one but the first.
  for (int i = 0; i < 70000; ++i) many += i == 0 ? "{\"k\":[1.5]}" : ",{\"k\":[1.5]}";
  many += "]";
  // A text longer than a chunk of the document's texts.
  std::string long_text(1, '"');
  // Appends 3 MiB of x (3 << 20 = 3145728 characters) and the closing quote.
  long_text.append(3u << 20, 'x').push_back('"');
  // Besides plain values, the list holds integers on both sides of the signed 64-bit range,
  // numbers too large or very small for a double, lone and paired surrogates, and near misses of
  // the grammar. The huge array is also given with a stray x at its end, so that the refusal comes
  // after all the elements were read.
  const std::vector<std::string> texts = {
      "null", "true", "false", "0", "-0", "-0.0", "1e400", "-1e400", "1.5e-320", "[]", "{}", "\"\"",
      "9223372036854775807", "-9223372036854775808", "9223372036854775808", "18446744073709551616",
      "576460752303423487", "576460752303423488", "-576460752303423488", "-576460752303423489",
      R"({"a":1,"b":2,"a":[3],"":{"":null}})", R"("\ud83d\ude00 \u00e9\n\"\\\/")", R"("\ud800")",
      R"("\udc00\ud800")", "\"\xF0\x9F\x98\x80\"", "\"\xED\xA0\x80\"", "NaN", "Infinity", "-Infinity",
      "[1,]", "{\"a\":1,}", "01", "1.", ".5", "+1", "\"\t\"", "[1 2]", "{\"a\" 1}", "  [ 1 , 2 ]  ", "[",
      long_text, std::string(512, '[') + std::string(512, ']'),
      std::string(513, '[') + std::string(513, ']'), many, many + "x"};
  for (const std::string& text : texts) {
    // Cut to 60 bytes, since some texts run to megabytes.
    SCOPED_TRACE(text.substr(0, 60));
    http::JsonParseError tree_error;
    http::JsonParseError document_error;
    const auto tree = http::parse_json(text, &tree_error);
    const auto document = http::parse_json_document(text, &document_error);
    // Both results are dereferenced further down, so a disagreement has to end the test here.
    ASSERT_EQ(bool(tree), bool(document));
    if (!tree) {
      // A refusal leaves no value to compare; the two errors must agree in position and in reason.
      EXPECT_EQ(document_error.position, tree_error.position);
      EXPECT_EQ(document_error.reason, tree_error.reason);
      continue;
    }
    const std::string expected = http::to_json(*tree);
    std::string written;
    http::JsonWriter writer(written);
    // Writes straight from the document, while the check after it goes through to_value(); a fault
    // in one route does not hide behind the other.
    http::write_json_value(writer, document->root());
    EXPECT_EQ(written, expected);
    EXPECT_EQ(http::to_json(document->root().to_value()), expected);
    if (tree->is_object()) {
      // For the text with "a" twice, both lookups must settle on [3], the later member.
      for (const auto& [key, value] : tree->as_object()) {
        const auto found = document->root().find(key);
        ASSERT_TRUE(found);
        EXPECT_EQ(http::to_json(found->to_value()), http::to_json(*tree->find(key)));
      }
      // Also fixes how a repeated key counts: both forms must report the same number of members.
      EXPECT_EQ(document->root().size(), tree->as_object().size());
    }
    if (tree->is_array()) {
      EXPECT_EQ(document->root().size(), tree->as_array().size());
    }
  }
}

namespace {
// A record with one required field and two optional ones, each with a bound that the edited texts
// can cross: a count of 11, a label of six letters or a fourth value is refused.
struct Sample {
  std::int64_t count = 0;
  std::optional<std::string> label;
  std::vector<std::int64_t> values;
  static const http::Record<Sample>& record() {
    // Built at the first call and kept until the program ends, so the reference returned stays
    // valid.
    static const http::Record<Sample> table{
        "Sample",
        "",
        {http::field("count", &Sample::count, {.ge = 0, .le = 10}),
         http::field("label", &Sample::label, {.required = false, .max_length = 5}),
         http::field("values", &Sample::values, {.required = false, .max_length = 3})}};
    return table;
  }
};
}  // namespace

// Random bytes and mutated JSON through the parser and the record reader:
// each input is either refused or read, never a crash, and every refusal
// has a location under "body".
TEST(RecordReaderProperty, RandomBytesAreRefusedOrReadNeverCrash) {
  // A fixed seed gives the same sequence of texts in each run, so a failing round can be repeated.
  std::mt19937 random(20261221);
  const std::string seeds[] = {R"({"count":3,"label":"abc","values":[1,2]})", R"({"count":"7"})",
                               R"([1,{"count":null}])", R"({"values":[1,2,3,4],"count":1e3})"};
  // Mostly characters that JSON gives a meaning, so that many edits stay near valid text; the last
  // four bytes bring whole and broken UTF-8.
  const std::string alphabet = "{}[]\":,0123456789.-+eEtrufalsn \\\x80\xC3\xA9\xFF";
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[round % 4];
    // One to six edits for each text.
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits; ++e) {
      // An empty text would mean a remainder by zero; position 0 is then used, where an insertion
      // is still valid and the other two edits do nothing.
      const std::size_t at = text.empty() ? 0 : random() % text.size();
      switch (random() % 3) {
        case 0:
          if (!text.empty()) text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        default:
          if (!text.empty()) text[at] = static_cast<char>(random() % 256);
      }
    }
    auto parsed = http::parse_json(text);
    const auto document = http::parse_json_document(text);
    ASSERT_EQ(bool(parsed), bool(document));
    if (!parsed) continue;
    // The document reads into the same record or the same 422 answer.
    const auto read_as_json = [](http::JsonView input) {
      // Both outcomes become a string, so one comparison covers the values read as well as the
      // issues reported.
      try {
        return http::write_json(http::read_record<Sample>(input));
      } catch (const http::RequestValidationError& error) {
        return http::validation_issues_json(error.issues());
      }
    };
    EXPECT_EQ(read_as_json(document->root()), read_as_json(*parsed));
    try {
      const Sample sample = http::read_record<Sample>(*parsed);
      // Repeats the bounds of the record's table: whatever is read without an exception must lie
      // within them.
      EXPECT_GE(sample.count, 0);
      EXPECT_LE(sample.count, 10);
      EXPECT_LE(sample.values.size(), 3u);
      // What was read writes back as valid JSON.
      EXPECT_TRUE(http::parse_json(http::write_json(sample)));
    } catch (const http::RequestValidationError& error) {
      // A refusal without issues would tell the client nothing, and the loop below would then
      // check nothing.
      ASSERT_FALSE(error.issues().empty());
      for (const auto& issue : error.issues()) {
        // ASSERT, because front() on an empty location is undefined.
        ASSERT_FALSE(issue.loc.empty());
        EXPECT_EQ(std::get<std::string>(issue.loc.front()), "body");
      }
      EXPECT_TRUE(http::parse_json(http::validation_issues_json(error.issues())));
    }
  }
}
