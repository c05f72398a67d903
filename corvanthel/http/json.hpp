// JSON values and the answer writer of the HTTP layer.
//
// JsonValue is a small immutable-by-convention tree (objects keep their keys in
// the order given, the way answers must show them). JsonWriter streams compact
// JSON ("," and ":" with no blanks, non-ASCII kept raw) straight into a string:
// it never throws on content, replaces every invalid UTF-8 byte with U+FFFD and
// writes non-finite doubles as null. parse_json reads request bodies: strict
// JSON, valid UTF-8 only, nesting bounded so that hostile input cannot exhaust
// the stack. Everything here is a pure value; concurrent use of distinct
// objects is safe.
#pragma once

#include "corvanthel/support/json_text.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvanthel::http {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonObject = std::vector<JsonMember>;

enum class JsonKind { Null, Boolean, Integer, Number, String, Array, Object };

// The kind tests of whatever reads a JSON value, from its kind().
template <class Derived>
class JsonKindTests {
 public:
  bool is_null() const { return kind() == JsonKind::Null; }
  bool is_boolean() const { return kind() == JsonKind::Boolean; }
  bool is_integer() const { return kind() == JsonKind::Integer; }
  bool is_number() const { return kind() == JsonKind::Number; }
  bool is_string() const { return kind() == JsonKind::String; }
  bool is_array() const { return kind() == JsonKind::Array; }
  bool is_object() const { return kind() == JsonKind::Object; }

 private:
  JsonKind kind() const { return static_cast<const Derived&>(*this).kind(); }
};

class JsonValue : public JsonKindTests<JsonValue> {
 public:
  using Kind = JsonKind;

  // Constructors are out of line: inlined into every brace-initialised
  // object they trip a false -Wstringop-overflow of GCC 12's std::variant.
  JsonValue();
  JsonValue(std::nullptr_t);
  JsonValue(bool value);
  JsonValue(int value);
  JsonValue(std::int64_t value);
  JsonValue(double value);
  JsonValue(const char* value);
  JsonValue(std::string value);
  JsonValue(std::string_view value);
  JsonValue(JsonArray value);
  JsonValue(JsonObject value);

  Kind kind() const { return static_cast<Kind>(data_.index()); }

  // Accessors; calling the wrong one is a programming error (std::bad_variant_access).
  bool as_boolean() const { return std::get<bool>(data_); }
  std::int64_t as_integer() const { return std::get<std::int64_t>(data_); }
  double as_number() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const JsonArray& as_array() const { return *std::get<std::shared_ptr<JsonArray>>(data_); }
  const JsonObject& as_object() const { return *std::get<std::shared_ptr<JsonObject>>(data_); }

  // The member of an object with that key (the last one when a key repeats:
  // a later key overrides an earlier one), or nullptr; nullptr on a non-object.
  const JsonValue* find(std::string_view key) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string,
               std::shared_ptr<JsonArray>, std::shared_ptr<JsonObject>>
      data_;
};

// A streaming writer of compact JSON into a string. Commas are placed by the
// writer; keys and values must alternate inside objects.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& boolean(bool value);
  JsonWriter& integer(std::int64_t value);
  // Shortest round-trip form, integral values with ".0" ("123.0"), non-finite as null.
  JsonWriter& number(double value);
  JsonWriter& string(std::string_view text);
  JsonWriter& value(const JsonValue& value);
  // Text that already is one JSON value (written by this writer elsewhere).
  JsonWriter& raw(std::string_view json);

 private:
  void before_value();
  std::string& out_;
  // One entry per open container: true while no element has been written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Appends text as a JSON string literal (quotes included): ", \ and control
// characters escaped, invalid UTF-8 bytes written as U+FFFD.
using support::append_json_string;
// The double in the answers' number form: the shortest digits that read back
// as the same double; positional with at least one decimal ("1.0", "0.1",
// "1234567890123456.0") for exponents from -4 to 15, otherwise one digit
// before the point and a signed exponent of at least two digits ("1e-05",
// "1.5e+300"); "null" for NaN and infinities.
std::string format_json_number(double value);

std::string to_json(const JsonValue& value);

struct JsonParseError {
  std::size_t position = 0;  // offset in code points where reading stopped
  std::string reason;
};
// The parsed value, or nothing with the reason in *error. Invalid UTF-8,
// comments, trailing commas, NaN and nesting deeper than 512 are refused.
// std::bad_alloc passes: running out of memory is no fault of the text.
std::optional<JsonValue> parse_json(std::string_view text, JsonParseError* error = nullptr);

}  // namespace corvanthel::http
