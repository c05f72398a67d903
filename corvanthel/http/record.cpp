/*
 * Reads JSON values into C++ scalars, records what does not fit, and builds the matching schema
 * pieces. The codecs of the record templates call the readers with a Context that carries the
 * current location, the shared issue list and the field's options. A reader reports at most one
 * issue per call and writes its output only on success, so a refused value leaves the target as it
 * was. The issues end up in validation_issues_json, while the schema builders return fragments
 * that the templates decorate and store by name in a SchemaRegistry.
 */
#include "corvanthel/http/record.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "corvanthel/support/text.hpp"

namespace corvanthel::http {

// Location parts keep their JSON type: field names and map keys are written as strings, list
// positions as integers, for example ["body","dates",2,"year"].
std::string validation_issues_json(const ValidationIssues& issues) {
  std::string text;
  JsonWriter w(text);
  w.begin_object().key("detail").begin_array();
  for (const ValidationIssue& issue : issues) {
    w.begin_object();
    w.key("type").string(issue.type);
    w.key("loc").begin_array();
    for (const LocationPart& part : issue.loc) {
      if (const auto* name = std::get_if<std::string>(&part)) {
        w.string(*name);
      } else {
        w.integer(std::get<std::int64_t>(part));
      }
    }
    w.end_array();
    w.key("msg").string(issue.msg);
    w.key("input");
    issue.input.write(w);
    w.end_object();
  }
  w.end_array().end_object();
  return text;
}

// Scalars, and values without a document, are copied as a value of their own. For a container the
// text is taken from the previous issue when that was about the same node of the same document,
// otherwise it is written here.
IssueInput IssueInput::of(JsonView input, const IssueInput* previous) {
  if (input.document() == nullptr || !(input.is_array() || input.is_object())) return IssueInput(input.to_value());
  IssueInput shown;
  // The weak reference serves only to recognise the document later; it does not keep it alive. If
  // no shared_ptr owns the document it is empty, and the text is written anew each time.
  shown.document_ = input.document()->weak_from_this();
  shown.node_ = input.node();
  // The expired() test matters: two dead references both lock to null and would compare equal. The
  // document is compared as well as the node because a node number identifies a container only
  // within its own document.
  if (previous != nullptr && previous->text_ && !shown.document_.expired() &&
      previous->document_.lock() == shown.document_.lock() && previous->node_ == shown.node_) {
    shown.text_ = previous->text_;
  } else {
    std::string text;
    JsonWriter w(text);
    write_json_value(w, input);
    shown.text_ = std::make_shared<const std::string>(std::move(text));
  }
  return shown;
}

// The shared text is already JSON, so it goes out raw; passing it through string() would quote and
// escape it a second time.
void IssueInput::write(JsonWriter& w) const {
  if (text_) {
    w.raw(*text_);
  } else {
    w.value(value_);
  }
}

bool is_hexadecimal_identifier(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The static local is built once, on first use, and keeps its address, so a FieldOptions may hold
// a plain pointer to it.
const Pattern& hexadecimal_identifier_pattern() {
  static const Pattern pattern{"^[0-9a-f]{32}$", is_hexadecimal_identifier};
  return pattern;
}

// Puts a null placeholder under the name before the schema exists. Record::schema reserves its
// name before walking its fields, so a record that contains itself finds the name taken on the
// second visit and returns a reference instead of recursing without end.
bool SchemaRegistry::reserve(const std::string& name) {
  for (const auto& entry : components_) {
    if (entry.first == name) return false;
  }
  components_.emplace_back(name, JsonValue());
  return true;
}

// Replaces the placeholder in place, so components stay in the order in which they were first
// reserved. A name that was never reserved is appended.
void SchemaRegistry::set(const std::string& name, JsonValue schema) {
  for (auto& entry : components_) {
    if (entry.first == name) {
      entry.second = std::move(schema);
      return;
    }
  }
  components_.emplace_back(name, std::move(schema));
}

namespace detail {
namespace {

// A bound as the 422 messages print it: integral values without ".0".
std::string bound_text(double value) {
  // The limit of 1e15 keeps the cast well inside the 64-bit range. 9999.0 prints as "9999", while
  // 0.5 goes to format_json_number.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  return format_json_number(value);
}

JsonValue bound_json(double value) {
  // The same test as in bound_text, so the schema and the message agree on which bounds are shown
  // as integers.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
    return JsonValue(static_cast<std::int64_t>(value));
  }
  return JsonValue(value);
}

// Only a count of exactly 1 stays singular: "1 item", "0 items", "2 items".
std::string plural(std::size_t count, std::string_view word) {
  std::string text = std::to_string(count) + " " + std::string(word);
  if (count != 1) text += 's';
  return text;
}

// The comparisons are negated so that NaN, for which every comparison is false, fails a bound that
// is set. The lower bound is tested first and ends the check when it fails.
bool check_bounds(double value, JsonView input, const Context& c) {
  if (c.options.ge && !(value >= *c.options.ge)) {
    c.fail("greater_than_equal", "Input should be greater than or equal to " + bound_text(*c.options.ge),
           input);
    return false;
  }
  if (c.options.le && !(value <= *c.options.le)) {
    c.fail("less_than_equal", "Input should be less than or equal to " + bound_text(*c.options.le), input);
    return false;
  }
  return true;
}

// A number given as text may be padded with the six ASCII blanks: space,
// tab, line feed, carriage return, form feed and vertical tab (not U+001C to
// U+001F, not the wider white space of support::is_space).
std::string_view trim_number_padding(std::string_view text) {
  while (!text.empty() && support::is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && support::is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

enum class IntegerText { Ok, Invalid, TooLarge };

// A decimal integer with an optional sign, optionally followed by a fraction
// of zeros only ("12", "-3", "+7", "1900.0"), as the lax reading takes it.
IntegerText parse_integer_text(std::string_view text, std::int64_t& out) {
  text = trim_number_padding(text);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const std::size_t dot = digits.find('.');
  if (dot != std::string_view::npos) {
    std::string_view fraction = digits.substr(dot + 1);
    for (char c : fraction) {
      // "1900.0" passes and leaves "1900" as digits; "3.5" is refused at the 5.
      if (c != '0') return IntegerText::Invalid;
    }
    digits = digits.substr(0, dot);
  }
  // Catches blank text, a lone sign and a fraction without a whole part, such as ".0".
  if (digits.empty()) return IntegerText::Invalid;
  // All characters are checked before any arithmetic, so a long text with a stray letter is
  // reported as Invalid and not as TooLarge.
  for (char c : digits) {
    if (c < '0' || c > '9') return IntegerText::Invalid;
  }
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. The largest value is
    // 18446744073709551615: after 1844674407370955161 a digit 5 still fits, but for a 6 the
    // quotient drops to 1844674407370955160 and the text is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return IntegerText::TooLarge;
    magnitude = magnitude * 10 + digit;
  }
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative && magnitude > limit) return IntegerText::TooLarge;
  // The negative side reaches one further than the positive one: 9223372036854775808 is accepted
  // only with a minus sign.
  if (negative && magnitude > limit + 1) return IntegerText::TooLarge;
  // The negation is done unsigned because negating the smallest 64-bit integer as a signed value
  // would overflow.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return IntegerText::Ok;
}

}  // namespace

// Brings integers, whole floating-point numbers and numeric text to one 64-bit value, then checks
// the bounds once for all of them.
bool read_integer(JsonView input, std::int64_t& out, const Context& c) {
  std::int64_t value = 0;
  switch (input.kind()) {
    case JsonValue::Kind::Integer:
      value = input.as_integer();
      break;
    case JsonValue::Kind::Number: {
      const double number = input.as_number();
      // Must come before the floor test: infinity equals its own floor and would pass as a whole
      // number.
      if (!std::isfinite(number)) {
        c.fail("finite_number", "Input should be a finite number", input);
        return false;
      }
      if (number != std::floor(number)) {
        c.fail("int_from_float", "Input should be a valid integer, got a number with a fractional part",
               input);
        return false;
      }
      // The limits are -2^63, which fits, and 2^63, which does not, hence the strict test on one
      // side only. Casting a double outside this range is undefined behaviour.
      if (number < -9.2233720368547758e18 || number >= 9.2233720368547758e18) {
        c.fail("int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size",
               input);
        return false;
      }
      value = static_cast<std::int64_t>(number);
      break;
    }
    case JsonValue::Kind::String:
      switch (parse_integer_text(input.as_string(), value)) {
        case IntegerText::Ok:
          break;
        case IntegerText::TooLarge:
          c.fail("int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size",
                 input);
          return false;
        case IntegerText::Invalid:
          c.fail("int_parsing", "Input should be a valid integer, unable to parse string as an integer",
                 input);
          return false;
      }
      break;
    default:
      // Booleans are refused on purpose: "true" as a year is a client fault.
      c.fail("int_type", "Input should be a valid integer", input);
      return false;
  }
  if (!check_bounds(static_cast<double>(value), input, c)) return false;
  out = value;
  return true;
}

bool read_number(JsonView input, double& out, const Context& c) {
  double value = 0;
  switch (input.kind()) {
    case JsonValue::Kind::Integer:
      value = static_cast<double>(input.as_integer());
      break;
    case JsonValue::Kind::Number:
      value = input.as_number();
      break;
    case JsonValue::Kind::String: {
      const std::string_view text = trim_number_padding(input.as_string());
      std::string_view digits = text;
      // std::from_chars does not accept a leading plus sign, so it is removed first.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                    std::chars_format::general);
      // from_chars stops at the first character it cannot use, so the end pointer must be compared
      // to refuse "1.5x". It also accepts "inf" and "nan", which the finiteness test turns away.
      if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size() ||
          !std::isfinite(value)) {
        c.fail("float_parsing", "Input should be a valid number, unable to parse string as a number", input);
        return false;
      }
      break;
    }
    default:
      c.fail("float_type", "Input should be a valid number", input);
      return false;
  }
  if (!check_bounds(value, input, c)) return false;
  out = value;
  return true;
}

// Accepts real booleans, the integers 0 and 1, and a fixed set of words in any ASCII case. Another
// integer or word gives bool_parsing; other kinds, including a floating-point 1.0, give bool_type.
bool read_boolean(JsonView input, bool& out, const Context& c) {
  static const char* const truthy[] = {"true", "1", "yes", "on", "t", "y"};
  static const char* const falsy[] = {"false", "0", "no", "off", "f", "n"};
  switch (input.kind()) {
    case JsonValue::Kind::Boolean:
      out = input.as_boolean();
      return true;
    case JsonValue::Kind::Integer:
      if (input.as_integer() == 0 || input.as_integer() == 1) {
        out = input.as_integer() == 1;
        return true;
      }
      break;
    case JsonValue::Kind::String: {
      const std::string lowered = support::ascii_lower(input.as_string());
      for (const char* word : truthy) {
        if (lowered == word) {
          out = true;
          return true;
        }
      }
      for (const char* word : falsy) {
        if (lowered == word) {
          out = false;
          return true;
        }
      }
      break;
    }
    default:
      c.fail("bool_type", "Input should be a valid boolean", input);
      return false;
  }
  c.fail("bool_parsing", "Input should be a valid boolean, unable to interpret input", input);
  return false;
}

bool read_text(JsonView input, std::string& out, const Context& c) {
  if (!input.is_string()) {
    c.fail("string_type", "Input should be a valid string", input);
    return false;
  }
  const std::string_view text = input.as_string();
  // A list of literals decides alone: when it is set, the length limits and the pattern are not
  // consulted.
  if (!c.options.literals.empty()) {
    for (const std::string& literal : c.options.literals) {
      if (literal == text) {
        out = text;
        return true;
      }
    }
    std::vector<std::string_view> names(c.options.literals.begin(), c.options.literals.end());
    c.fail("literal_error", "Input should be " + quoted_choices(names), input);
    return false;
  }
  if (c.options.min_length || c.options.max_length) {
    // Code points are counted only when a limit needs them, as that means walking the text.
    const std::size_t length = support::code_point_count(text);
    if (c.options.min_length && length < *c.options.min_length) {
      c.fail("string_too_short", "String should have at least " + plural(*c.options.min_length, "character"),
             input);
      return false;
    }
    if (c.options.max_length && length > *c.options.max_length) {
      c.fail("string_too_long", "String should have at most " + plural(*c.options.max_length, "character"),
             input);
      return false;
    }
  }
  if (c.options.pattern != nullptr && !c.options.pattern->full_match(text)) {
    c.fail("string_pattern_mismatch", "String should match pattern '" + c.options.pattern->text + "'", input);
    return false;
  }
  out = text;
  return true;
}

std::string quoted_choices(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last separator is " or ", the earlier ones are commas; with two names only " or "
    // appears.
    if (i > 0) text += (i + 1 == names.size()) ? " or " : ", ";
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

// The index is the position in `names`. The enumeration codec uses it to pick the value from its
// own table, so both lists must have the same order. An input that is not a string gets the same
// issue as an unknown name.
bool read_enum_text(JsonView input, const std::vector<std::string_view>& names, std::size_t& index,
                    const Context& c) {
  if (input.is_string()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == input.as_string()) {
        index = i;
        return true;
      }
    }
  }
  c.fail("enum", "Input should be " + quoted_choices(names), input);
  return false;
}

void record_not_object(JsonView input, const Context& c) {
  c.fail("model_attributes_type", "Input should be a valid dictionary or object to extract fields from", input);
}

// Record::read has already put the absent field's name on the location, while the input shown is
// the object that lacks it. Several missing fields in a row therefore share one written text.
void missing(JsonView container, const Context& c) { c.fail("missing", "Field required", container); }

// The vector codec calls this after all items have been read successfully, so a list with a faulty
// item gets no length issue.
bool check_list_length(JsonView input, std::size_t size, const Context& c) {
  if (c.options.min_length && size < *c.options.min_length) {
    c.fail("too_short",
           "List should have at least " + plural(*c.options.min_length, "item") + " after validation, not " +
               std::to_string(size),
           input);
    return false;
  }
  if (c.options.max_length && size > *c.options.max_length) {
    c.fail("too_long",
           "List should have at most " + plural(*c.options.max_length, "item") + " after validation, not " +
               std::to_string(size),
           input);
    return false;
  }
  return true;
}

// "minimum" and "maximum" are inclusive in JSON Schema, just like the tests in check_bounds.
JsonValue integer_schema(const FieldOptions& o) {
  JsonObject schema{{"type", "integer"}};
  if (o.le) schema.emplace_back("maximum", bound_json(*o.le));
  if (o.ge) schema.emplace_back("minimum", bound_json(*o.ge));
  return schema;
}

JsonValue number_schema(const FieldOptions& o) {
  JsonObject schema{{"type", "number"}};
  if (o.le) schema.emplace_back("maximum", bound_json(*o.le));
  if (o.ge) schema.emplace_back("minimum", bound_json(*o.ge));
  return schema;
}

JsonValue boolean_schema() { return JsonObject{{"type", "boolean"}}; }

// Title, default and description are not set here; Record::schema adds them, as they belong to the
// field and not to its type.
JsonValue text_schema(const FieldOptions& o) {
  JsonObject schema{{"type", "string"}};
  if (!o.literals.empty()) {
    JsonArray values(o.literals.begin(), o.literals.end());
    schema.emplace_back("enum", JsonValue(std::move(values)));
  }
  if (o.max_length) schema.emplace_back("maxLength", static_cast<std::int64_t>(*o.max_length));
  if (o.min_length) schema.emplace_back("minLength", static_cast<std::int64_t>(*o.min_length));
  if (o.pattern != nullptr) schema.emplace_back("pattern", o.pattern->text);
  return schema;
}

// The length options describe the list itself; `items` was built by the codec with empty options,
// so a field's limits do not reach its items.
JsonValue list_schema(JsonValue items, const FieldOptions& o) {
  JsonObject schema{{"type", "array"}, {"items", std::move(items)}};
  if (o.max_length) schema.emplace_back("maxItems", static_cast<std::int64_t>(*o.max_length));
  if (o.min_length) schema.emplace_back("minItems", static_cast<std::int64_t>(*o.min_length));
  return schema;
}

// The limits stay inside the first branch, so they do not apply to null.
JsonValue nullable_schema(JsonValue inner) {
  return JsonObject{{"anyOf", JsonArray{std::move(inner), JsonObject{{"type", "null"}}}}};
}

JsonValue reference_schema(const std::string& name) {
  return JsonObject{{"$ref", "#/components/schemas/" + name}};
}

// The texts keep the order of the enumeration's table. The codec stores the result under the
// reserved name, and fields refer to it by reference_schema.
JsonValue enum_component(std::string_view name, const std::vector<std::string_view>& names,
                         std::string_view description) {
  JsonArray values;
  for (std::string_view value : names) values.emplace_back(value);
  JsonObject schema{{"type", "string"}, {"enum", std::move(values)}, {"title", name}};
  if (!description.empty()) schema.emplace_back("description", description);
  return schema;
}

JsonValue map_schema(JsonValue values) {
  return JsonObject{{"additionalProperties", std::move(values)}, {"type", "object"}};
}

// The result is false in every case, so the map codec can record the issue and leave in one return
// statement.
bool record_map_not_object(JsonView input, const Context& context) {
  context.fail("dict_type", "Input should be a valid dictionary", input);
  return false;
}

// `required` is left out when no field is required, and `description` when it is empty.
JsonValue record_component(const std::string& name, const std::string& description, JsonObject properties,
                           JsonArray required) {
  JsonObject schema{{"properties", std::move(properties)}, {"type", "object"}};
  if (!required.empty()) schema.emplace_back("required", std::move(required));
  schema.emplace_back("title", name);
  if (!description.empty()) schema.emplace_back("description", description);
  return schema;
}

// Each underscore becomes a space and raises the next character if it is a lowercase ASCII letter:
// "birth_year" gives "Birth Year". Other characters pass unchanged.
std::string field_title(std::string_view name) {
  std::string title;
  bool start = true;
  for (char c : name) {
    if (c == '_') {
      title += ' ';
      start = true;
    } else {
      title += (start && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      start = false;
    }
  }
  return title;
}

}  // namespace detail
}  // namespace corvanthel::http
