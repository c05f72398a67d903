/*
 * Checks how JSON is read into C++ structs, written back and described as a schema, all driven by
 * one static field table per struct. The types declared first are fixtures: each gives its fields
 * and limits in record(), and each enumeration gets its texts from an EnumNames specialization.
 * The reading tests compare whole error answers as text, so the order of keys and of faults counts
 * as much as the wording. Several of them read the same body both as a parsed tree and as a
 * compact document and demand equal results. The writing and schema tests then use the same tables
 * in the other direction.
 */
#include "corvanthel/http/record.hpp"

#include <gtest/gtest.h>

namespace http = corvanthel::http;

namespace {

enum class Qualifier { Exact, About, Between };

}  // namespace

// A specialization must stand in a namespace that encloses the template, which the unnamed one
// does not, hence the closing and reopening around it. It must also come before the record tables
// that use the enumeration.
template <>
struct corvanthel::http::EnumNames<Qualifier> {
  static constexpr std::string_view name = "Qualifier";
  // The order of this table is visible outside: the message "Input should be 'exact', 'about' or
  // 'between'" and the enum list in the schema both follow it.
  static const std::vector<std::pair<Qualifier, std::string_view>>& values() {
    static const std::vector<std::pair<Qualifier, std::string_view>> table{
        {Qualifier::Exact, "exact"}, {Qualifier::About, "about"}, {Qualifier::Between, "between"}};
    return table;
  }
};

namespace {

enum class Scope { Tree, Copy };

}  // namespace

template <>
struct corvanthel::http::EnumNames<Scope> {
  static constexpr std::string_view name = "Scope";
  // Optional member: Qualifier does without it, and its schema then carries no description, while
  // this text appears in the schema of Scope.
  static constexpr std::string_view description = "Where it goes.";
  static const std::vector<std::pair<Scope, std::string_view>>& values() {
    static const std::vector<std::pair<Scope, std::string_view>> table{{Scope::Tree, "tree"}, {Scope::Copy, "copy"}};
    return table;
  }
};

namespace {

// A record with a described enumeration and a map from text to integers.
struct Counts {
  Scope scope = Scope::Tree;
  // Keeps the order of insertion, not of keys, which the map tests rely on for both writing and
  // reading.
  corvanthel::support::OrderedMap<std::string, std::int64_t> kept;
  // The table is a local static, built on the first call, so no table depends on the
  // initialization order of another. A field given no options, such as scope, is required.
  static const http::Record<Counts>& record() {
    static const http::Record<Counts> table{
        "Counts", "", {http::field("scope", &Counts::scope), http::field("kept", &Counts::kept, {.required = false})}};
    return table;
  }
};

// Has no qualifier field, unlike Date; a test sends one here to show that undeclared keys are
// ignored in nested records too.
struct Second {
  std::int64_t year = 0;
  std::optional<std::int64_t> month;
  static const http::Record<Second>& record() {
    static const http::Record<Second> table{
        "Second", "Second date.",
        {http::field("year", &Second::year, {.ge = 1, .le = 9999}),
         http::field("month", &Second::month, {.required = false, .ge = 1, .le = 12})}};
    return table;
  }
};

// Holds the two kinds of field that may be left out. The optional ones, month and second, also
// take null, while qualifier falls back to Exact when missing but refuses null.
struct Date {
  std::int64_t year = 0;
  std::optional<std::int64_t> month;
  Qualifier qualifier = Qualifier::Exact;
  std::optional<Second> second;
  // The initial year of 0 lies outside the range 1 to 9999, but the field is required, so a
  // successful read replaces it.
  static const http::Record<Date>& record() {
    static const http::Record<Date> table{
        "Date", "A possibly incomplete date.",
        {http::field("year", &Date::year, {.ge = 1, .le = 9999}),
         http::field("month", &Date::month, {.required = false, .ge = 1, .le = 12}),
         http::field("qualifier", &Date::qualifier, {.required = false}),
         http::field("second", &Date::second, {.required = false})}};
    return table;
  }
};

// The part Person inherits. Its table is handed to Person's, which puts identifier ahead of
// Person's own fields in faults, output and schema.
struct Base {
  std::string identifier;
  static const http::Record<Base>& record() {
    static const http::Record<Base> table{
        "Base", "",
        {http::field("identifier", &Base::identifier, {.pattern = &http::hexadecimal_identifier_pattern()})}};
    return table;
  }
};

// Covers the remaining kinds of value: limited text, nullable text, boolean, number, list of
// records and text restricted to fixed literals. The tight limits, such as 5 characters for name
// and 2 items for dates, keep the failing bodies short.
struct Person : Base {
  std::string name;
  std::optional<std::string> place;
  bool living = false;
  double weight = 0.0;
  std::vector<Date> dates;
  std::string scope = "all";
  // Designated initializers must follow the order in which the options are declared, so keep
  // required before the bounds and lengths when adding a field; another order does not compile.
  static const http::Record<Person>& record() {
    static const http::Record<Person> table{
        "Person", "A person.", Base::record(),
        {http::field("name", &Person::name, {.min_length = 1, .max_length = 5, .description = "Shown name."}),
         http::field("place", &Person::place, {.required = false, .max_length = 3}),
         http::field("living", &Person::living, {.required = false}),
         http::field("weight", &Person::weight, {.required = false, .ge = 0}),
         http::field("dates", &Person::dates, {.required = false, .min_length = 0, .max_length = 2}),
         http::field("scope", &Person::scope, {.required = false, .literals = {"all", "ancestors"}})}};
    return table;
  }
};

// Two runs of the sixteen lowercase hexadecimal digits, 32 characters in all, which is exactly
// what the identifier pattern asks for.
const std::string ID = "0123456789abcdef0123456789abcdef";

// Gives "accepted", which is not JSON, when no fault is raised, so a body that wrongly passes
// shows up as a plain mismatch with the expected text. Exceptions of other types pass through and
// fail the test.
std::string issues_of_input(http::JsonView input) {
  try {
    http::read_record<Person>(input);
  } catch (const http::RequestValidationError& error) {
    return http::validation_issues_json(error.issues());
  }
  return "accepted";
}

// The answer to the body read as a tree, checked to be the same as read from
// the compact document.
std::string issues_of(const std::string& body) {
  // The parsed result is dereferenced unchecked, so bodies must be well-formed JSON; these tests
  // are about faults of content, not of syntax.
  const std::string answer = issues_of_input(*http::parse_json(body));
  // The document is a temporary that lives until the end of this full expression, so the view from
  // root() stays valid for the whole read. Storing that view in a variable first would leave it
  // dangling.
  EXPECT_EQ(issues_of_input(http::parse_json_document(body)->root()), answer) << body;
  return answer;
}

}  // namespace

TEST(RecordReading, GivesTheFaultTypeAndMessageForEveryFault) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // A valid identifier member put in front of most bodies, so that the fault under test is the one
  // reported.
  const std::string id = "\"identifier\":\"" + ID + "\"";
  // In loc, list positions are numbers and keys are text, as in "dates",0,"month". A missing field
  // echoes the object that lacks it, while other faults echo the offending value. In the pattern
  // case "\\n" is a JSON escape, so the value has 33 characters; a pattern whose end also matched
  // before a final line break would let it pass. For living, the number 2 is of a readable type
  // with a bad value (bool_parsing), while a list is of the wrong type (bool_type).
  const std::vector<Case> cases = {
      {"missing field echoes the object", "{\"name\":\"Ann\"}",
       R"({"detail":[{"type":"missing","loc":["body","identifier"],"msg":"Field required","input":{"name":"Ann"}}]})"},
      {"text too short", "{" + id + ",\"name\":\"\"}",
       R"({"detail":[{"type":"string_too_short","loc":["body","name"],"msg":"String should have at least 1 character","input":""}]})"},
      {"text too long counts code points", "{" + id + ",\"name\":\"éééééé\"}",
       R"({"detail":[{"type":"string_too_long","loc":["body","name"],"msg":"String should have at most 5 characters","input":"éééééé"}]})"},
      {"pattern is a full match", "{\"identifier\":\"" + ID + "\\n\",\"name\":\"A\"}",
       R"({"detail":[{"type":"string_pattern_mismatch","loc":["body","identifier"],"msg":"String should match pattern '^[0-9a-f]{32}$'","input":")" +
           ID + R"(\n"}]})"},
      {"text type", "{" + id + ",\"name\":5}",
       R"({"detail":[{"type":"string_type","loc":["body","name"],"msg":"Input should be a valid string","input":5}]})"},
      {"nested bound", "{" + id + ",\"name\":\"A\",\"dates\":[{\"year\":1900,\"month\":13}]}",
       R"({"detail":[{"type":"less_than_equal","loc":["body","dates",0,"month"],"msg":"Input should be less than or equal to 12","input":13}]})"},
      {"lower bound", "{" + id + ",\"name\":\"A\",\"dates\":[{\"year\":0}]}",
       R"({"detail":[{"type":"greater_than_equal","loc":["body","dates",0,"year"],"msg":"Input should be greater than or equal to 1","input":0}]})"},
      {"fraction refused", "{" + id + ",\"name\":\"A\",\"dates\":[{\"year\":1900.5}]}",
       R"({"detail":[{"type":"int_from_float","loc":["body","dates",0,"year"],"msg":"Input should be a valid integer, got a number with a fractional part","input":1900.5}]})"},
      {"unreadable integer text", "{" + id + ",\"name\":\"A\",\"dates\":[{\"year\":\"19x\"}]}",
       R"({"detail":[{"type":"int_parsing","loc":["body","dates",0,"year"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"19x"}]})"},
      {"information separators are no padding", "{" + id + ",\"name\":\"A\",\"dates\":[{\"year\":\"\\u001c7\"}]}",
       R"({"detail":[{"type":"int_parsing","loc":["body","dates",0,"year"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"\u001c7"}]})"},
      {"boolean is no integer", "{" + id + ",\"name\":\"A\",\"dates\":[{\"year\":true}]}",
       R"({"detail":[{"type":"int_type","loc":["body","dates",0,"year"],"msg":"Input should be a valid integer","input":true}]})"},
      {"null on a non-nullable field with a default", "{" + id + ",\"name\":\"A\",\"dates\":[{\"year\":1,\"qualifier\":null}]}",
       R"({"detail":[{"type":"enum","loc":["body","dates",0,"qualifier"],"msg":"Input should be 'exact', 'about' or 'between'","input":null}]})"},
      {"enumeration is case-sensitive", "{" + id + ",\"name\":\"A\",\"dates\":[{\"year\":1,\"qualifier\":\"EXACT\"}]}",
       R"({"detail":[{"type":"enum","loc":["body","dates",0,"qualifier"],"msg":"Input should be 'exact', 'about' or 'between'","input":"EXACT"}]})"},
      {"literal", "{" + id + ",\"name\":\"A\",\"scope\":\"ALL\"}",
       R"({"detail":[{"type":"literal_error","loc":["body","scope"],"msg":"Input should be 'all' or 'ancestors'","input":"ALL"}]})"},
      {"boolean text", "{" + id + ",\"name\":\"A\",\"living\":\"maybe\"}",
       R"({"detail":[{"type":"bool_parsing","loc":["body","living"],"msg":"Input should be a valid boolean, unable to interpret input","input":"maybe"}]})"},
      {"boolean type", "{" + id + ",\"name\":\"A\",\"living\":[]}",
       R"({"detail":[{"type":"bool_type","loc":["body","living"],"msg":"Input should be a valid boolean","input":[]}]})"},
      {"number text", "{" + id + ",\"name\":\"A\",\"weight\":\"heavy\"}",
       R"({"detail":[{"type":"float_parsing","loc":["body","weight"],"msg":"Input should be a valid number, unable to parse string as a number","input":"heavy"}]})"},
      {"list type", "{" + id + ",\"name\":\"A\",\"dates\":{}}",
       R"({"detail":[{"type":"list_type","loc":["body","dates"],"msg":"Input should be a valid list","input":{}}]})"},
      {"list too long", "{" + id + ",\"name\":\"A\",\"dates\":[{\"year\":1},{\"year\":2},{\"year\":3}]}",
       R"({"detail":[{"type":"too_long","loc":["body","dates"],"msg":"List should have at most 2 items after validation, not 3","input":[{"year":1},{"year":2},{"year":3}]}]})"},
      {"nested record not an object", "{" + id + ",\"name\":\"A\",\"dates\":[{\"year\":1,\"second\":\"x\"}]}",
       R"({"detail":[{"type":"model_attributes_type","loc":["body","dates",0,"second"],"msg":"Input should be a valid dictionary or object to extract fields from","input":"x"}]})"},
      {"body not an object", "[1]",
       R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1]}]})"},
      {"every fault listed in field order", "{\"name\":\"\",\"living\":2}",
       R"({"detail":[{"type":"missing","loc":["body","identifier"],"msg":"Field required","input":{"name":"","living":2}},)"
       R"({"type":"string_too_short","loc":["body","name"],"msg":"String should have at least 1 character","input":""},)"
       R"({"type":"bool_parsing","loc":["body","living"],"msg":"Input should be a valid boolean, unable to interpret input","input":2}]})"},
      {"two missing fields echo the same object", "{\"dates\":[]}",
       R"({"detail":[{"type":"missing","loc":["body","identifier"],"msg":"Field required","input":{"dates":[]}},)"
       R"({"type":"missing","loc":["body","name"],"msg":"Field required","input":{"dates":[]}}]})"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message; as EXPECT_EQ does not stop the test, the later cases
    // still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(issues_of(c.body), c.expected);
  }
}

TEST(RecordReading, ListsOnlyTheFirstThousandIssuesOfAMillionFaultyItems) {
  constexpr std::size_t ITEMS = 1000000;
  std::string list = "[";
  std::string members = "{";
  // Builds both bodies in one pass: the list becomes [1,1,...], whose items are no records, and
  // the object becomes {"0":"x","1":"x",...}, whose values are no integers. Each of the million
  // entries is thus a fault of its own.
  for (std::size_t i = 0; i < ITEMS; ++i) {
    list += i == 0 ? "1" : ",1";
    members += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":\"x\"";
  }
  list += "]";
  members += "}";
  // Read as a tree; the compact document gives the same answer.
  const auto issues_of_record = [](auto record, const std::string& body) {
    // The record argument of the outer lambda serves just to name the type through decltype; its
    // contents are not read.
    const auto issues_of_input = [](http::JsonView input) {
      try {
        http::read_record<decltype(record)>(input);
      } catch (const http::RequestValidationError& error) {
        return error.issues();
      }
      // An accepted body gives an empty list, which the size assertion below then reports.
      return http::ValidationIssues{};
    };
    http::ValidationIssues issues = issues_of_input(*http::parse_json(body));
    // Compares the two readings through their JSON text, which covers type, location, message and
    // input together.
    EXPECT_EQ(http::validation_issues_json(issues_of_input(http::parse_json_document(body)->root())),
              http::validation_issues_json(issues));
    return issues;
  };
  struct Case {
    const char* name;
    http::ValidationIssues issues;
    http::LocationPart first;
    http::LocationPart last;
  };
  // The last part of a location is an integer for a list item and text for a map key, so the
  // expected ends are typed to match. Counting from 0, the thousandth issue is at 999. The list
  // also breaks the limit of 2 items on dates, yet the first issue expected is on item 0, not on
  // the list as a whole.
  const Case cases[] = {
      {"list of records",
       issues_of_record(Person{}, "{\"identifier\":\"" + ID + "\",\"name\":\"A\",\"dates\":" + list + "}"),
       std::int64_t{0}, std::int64_t{999}},
      {"map of integers", issues_of_record(Counts{}, "{\"scope\":\"tree\",\"kept\":" + members + "}"),
       std::string("0"), std::string("999")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stop the test on failure, because front() and back() below are undefined on an empty
    // list.
    ASSERT_EQ(c.issues.size(), http::MAXIMUM_VALIDATION_ISSUES);
    EXPECT_EQ(c.issues.front().loc.back(), c.first);
    EXPECT_EQ(c.issues.back().loc.back(), c.last);
    // Bounds the size of the answer as well as the count: 262144 bytes over a thousand issues
    // leaves about 262 for each. Echoing the whole input in the issues would go far beyond it.
    EXPECT_LT(http::validation_issues_json(c.issues).size(), 256u * 1024);
  }
}

TEST(RecordReading, AcceptsTheLaxFormsOfIntegersAndIgnoresUndeclaredKeys) {
  struct Case {
    const char* name;
    std::string year;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"integer", "1900", 1900},          {"integral float", "1900.0", 1900},
      {"numeric text", "\"1900\"", 1900}, {"numeric text with zero fraction", "\"1900.00\"", 1900},
      {"signed text", "\" +12 \"", 12},   {"exponent", "1.9e3", 1900},
      {"text padded with the six ASCII blanks", R"("\t\n\r\f\u000b 7 \u000b")", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra key must not raise a fault; if it did, the exception would escape and fail the
    // test.
    const Date date = http::read_record<Date>(*http::parse_json("{\"year\":" + c.year + ",\"extra\":[1]}"));
    EXPECT_EQ(date.year, c.expected);
  }
}

TEST(RecordReading, RefusesAnIntegerBeyondAnIntFieldInsteadOfWrappingIt) {
  struct Counter {
    // Deliberately narrower than the std::int64_t of the other fixtures, so that a number can fit
    // the JSON reader and still not fit the field.
    int count = 0;
    static const http::Record<Counter>& record() {
      static const http::Record<Counter> table{"Counter", "", {http::field("count", &Counter::count)}};
      return table;
    }
  };
  // The lowest value of a 32-bit int is still in range and must be read unchanged.
  EXPECT_EQ(http::read_record<Counter>(*http::parse_json(R"({"count":-2147483648})")).count, -2147483648);
  try {
    // 4294967297 is 2^32 + 1, so cutting it to 32 bits would give a harmless-looking 1. The fault
    // must echo the number as it was sent.
    http::read_record<Counter>(*http::parse_json(R"({"count":4294967297})"));
    // Reached when nothing was thrown; without it the test would pass silently on acceptance.
    ADD_FAILURE() << "a value beyond int was accepted";
  } catch (const http::RequestValidationError& error) {
    EXPECT_EQ(http::validation_issues_json(error.issues()),
              R"({"detail":[{"type":"int_parsing_size","loc":["body","count"],)"
              R"("msg":"Unable to parse input string as an integer, exceeded maximum size","input":4294967297}]})");
  }
}

TEST(RecordReading, AppliesDefaultsOnlyToMissingKeysAndNullOnlyToNullableFields) {
  // month is null and qualifier and second are missing, so one body shows both ways to an empty or
  // default value.
  const Date date = http::read_record<Date>(*http::parse_json(R"({"year":1900,"month":null})"));
  EXPECT_FALSE(date.month);
  EXPECT_EQ(date.qualifier, Qualifier::Exact);
  EXPECT_FALSE(date.second);
  // The inner "or" would be no valid Qualifier, but Second does not declare that key, so it is
  // skipped instead of checked.
  const Date ranged =
      http::read_record<Date>(*http::parse_json(R"({"year":1890,"qualifier":"between","second":{"year":1900,"qualifier":"or"}})"));
  // Stops the test before the empty optional would be dereferenced.
  ASSERT_TRUE(ranged.second);
  EXPECT_EQ(ranged.second->year, 1900);
}

TEST(RecordWriting, WritesEveryFieldInDeclaredOrderBaseFirstNullsIncluded) {
  Person person;
  person.identifier = ID;
  person.name = "Jean\xE9";  // stored text that is not UTF-8 is repaired, not refused
  person.place = std::string(400, 'x');  // limits bind requests only
  Date date;
  date.year = 1900;
  person.dates.push_back(date);
  // The lone byte E9 comes out as EF BF BD, the UTF-8 form of the replacement character U+FFFD.
  // The 400 characters of place pass although reading allows 3. Empty optionals are written as
  // null instead of being left out, and weight keeps its fraction as 0.0.
  EXPECT_EQ(http::write_json(person),
            "{\"identifier\":\"" + ID + "\",\"name\":\"Jean\xEF\xBF\xBD\",\"place\":\"" + std::string(400, 'x') +
                "\",\"living\":false,\"weight\":0.0,\"dates\":[{\"year\":1900,\"month\":null,\"qualifier\":\"exact\","
                "\"second\":null}],\"scope\":\"all\"}");
}

TEST(RecordSchema, DescribesTypesLimitsDefaultsAndNestedRecords) {
  http::SchemaRegistry registry;
  // schema() returns just a reference and puts the full description into the registry, together
  // with those of the types it uses, so components() has to be read after this call.
  const http::JsonValue pointer = Person::record().schema(registry);
  EXPECT_EQ(http::to_json(pointer), R"({"$ref":"#/components/schemas/Person"})");
  std::string components = http::to_json(http::JsonValue(registry.components()));
  // Searching for fragments leaves the order of the components open, but within a fragment the
  // order of keys is fixed, here maxLength before minLength.
  EXPECT_NE(components.find(R"("name":{"type":"string","maxLength":5,"minLength":1,"title":"Name","description":"Shown name."})"),
            std::string::npos);
  // A nullable field becomes a choice between its type and null; the limits stay with the integer
  // branch, while default and title stand outside the choice.
  EXPECT_NE(components.find(R"("month":{"anyOf":[{"type":"integer","maximum":12,"minimum":1},{"type":"null"}],"default":null,"title":"Month"})"),
            std::string::npos);
  EXPECT_NE(components.find(R"("qualifier":{"$ref":"#/components/schemas/Qualifier","default":"exact","title":"Qualifier"})"),
            std::string::npos);
  EXPECT_NE(components.find(R"("Qualifier":{"type":"string","enum":["exact","about","between"],"title":"Qualifier"})"),
            std::string::npos);
  // Lists the two fields without a default, the inherited one first.
  EXPECT_NE(components.find(R"("required":["identifier","name"],"title":"Person","description":"A person.")"),
            std::string::npos);
}

namespace {

TEST(RecordSchema, DescribesAnEnumerationWithItsTextAndAMapByTheTypeOfItsValues) {
  http::SchemaRegistry registry;
  // The returned reference is dropped; the call is made for what it enters in the registry.
  Counts::record().schema(registry);
  const std::string components = http::to_json(http::JsonValue(registry.components()));
  EXPECT_NE(components.find(
                R"("Scope":{"type":"string","enum":["tree","copy"],"title":"Scope","description":"Where it goes."})"),
            std::string::npos)
      << components;
  // The empty default comes from a freshly made Counts, since kept may be left out. Keys are not
  // described, only the type of the values.
  EXPECT_NE(components.find(
                R"("kept":{"additionalProperties":{"type":"integer"},"type":"object","default":{},"title":"Kept"})"),
            std::string::npos)
      << components;
}

TEST(RecordMaps, WriteInTheMapsOrderAndReadEveryValueByItsType) {
  // Assigning _UID again replaces 3 by 4 but leaves the entry in its first place, so it is still
  // written before NOTE.
  Counts counts;
  counts.kept.assign("_UID", 3);
  counts.kept.assign("NOTE", 1);
  counts.kept.assign("_UID", 4);
  EXPECT_EQ(http::write_json(counts), R"({"scope":"tree","kept":{"_UID":4,"NOTE":1}})");

  // B comes before A on purpose: a map sorted by key would give A as its first entry and fail the
  // checks below.
  const Counts read = http::read_record<Counts>(*http::parse_json(R"({"scope":"copy","kept":{"B":2,"A":1}})"));
  EXPECT_EQ(read.scope, Scope::Copy);
  // Guards begin(), which must not be dereferenced on an empty map.
  ASSERT_EQ(read.kept.size(), 2u);
  EXPECT_EQ(read.kept.begin()->first, "B");
  EXPECT_EQ(read.kept.begin()->second, 2);

  // A list in place of the map is one fault on the field itself. Inside a map reading goes on
  // after a bad value, so both A and B are reported, each with its key as the last part of the
  // location.
  struct Case {
    std::string body;
    std::string issues;
  } cases[] = {
      {R"({"scope":"tree","kept":[1]})",
       R"({"detail":[{"type":"dict_type","loc":["body","kept"],"msg":"Input should be a valid dictionary","input":[1]}]})"},
      {R"({"scope":"tree","kept":{"A":"x","B":1.5}})",
       R"({"detail":[{"type":"int_parsing","loc":["body","kept","A"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"x"},)"
       R"({"type":"int_from_float","loc":["body","kept","B"],"msg":"Input should be a valid integer, got a number with a fractional part","input":1.5}]})"},
  };
  for (const Case& c : cases) {
    try {
      http::read_record<Counts>(*http::parse_json(c.body));
      ADD_FAILURE() << c.body;
    } catch (const http::RequestValidationError& error) {
      EXPECT_EQ(http::validation_issues_json(error.issues()), c.issues);
    }
  }
}

}  // namespace
