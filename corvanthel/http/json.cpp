/*
 * Turns JSON text into JsonValue trees and back. For output, JsonWriter appends to a string and
 * places the commas itself; its value method walks a tree by calling itself, and to_json wraps
 * that for a whole value. For input, parse_json lets the event parser drive a Builder, which keeps
 * a stack of open containers and attaches each finished value to the one around it. Object members
 * are kept as a list in their order, so duplicates survive parsing and lookup has to choose among
 * them.
 */
#include "corvanthel/http/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "corvanthel/http/json_sax.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::http {
JsonValue::JsonValue() = default;
JsonValue::JsonValue(std::nullptr_t) {}
JsonValue::JsonValue(bool value) : data_(value) {}
// Without this overload a plain int would be ambiguous between the bool, std::int64_t and double
// ones.
JsonValue::JsonValue(int value) : data_(static_cast<std::int64_t>(value)) {}
JsonValue::JsonValue(std::int64_t value) : data_(value) {}
JsonValue::JsonValue(double value) : data_(value) {}
// Keeps string literals from converting to bool, which C++ would prefer over building a
// std::string. The pointer must not be null.
JsonValue::JsonValue(const char* value) : data_(std::string(value)) {}
JsonValue::JsonValue(std::string value) : data_(std::move(value)) {}
JsonValue::JsonValue(std::string_view value) : data_(std::string(value)) {}
JsonValue::JsonValue(JsonArray value) : data_(std::make_shared<JsonArray>(std::move(value))) {}
JsonValue::JsonValue(JsonObject value) : data_(std::make_shared<JsonObject>(std::move(value))) {}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const JsonObject& members = as_object();
  // Searching from the back makes the last duplicate win: in {"a":1,"a":2}, "a" finds 2.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// Takes the shortest digits that read back as the same double, then lays them out itself. For
// 1234.5, to_chars gives 1.2345e+03, which splits into digits 12345 and exponent 3, so four digits
// go before the point. The output always shows a point or an exponent, which keeps it apart from
// an integer; only NaN and the infinities, which JSON cannot express, become null.
std::string format_json_number(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // std::from_chars does not accept a leading plus sign.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = sign;
  // Exponents from -4 to 15 are written in plain notation: 0.0001 stays as it is, while 0.00001
  // becomes 1e-05 and 1e16 becomes 1e+16.
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // For 0.00025 the digits are 25 and the exponent is -4, so three zeros follow the point.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
      out += digits;
      // For 1500 the digits are 15 and the exponent is 3, so two zeros fill up the whole part
      // before .0 is added.
      out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent) + 1);
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char exponent_buffer[16];
  std::snprintf(exponent_buffer, sizeof exponent_buffer, "e%c%02d", exponent < 0 ? '-' : '+',
                exponent < 0 ? -exponent : exponent);
  out += exponent_buffer;
  return out;
}

// Each open container has a flag in first_ that is true until something is written in it. In
// {"a":1,"b":2} the key a clears the flag, the value 1 only clears after_key_, and the key b then
// gets the comma. At the top level the stack is empty and no comma is written.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
// Nothing checks that this closes an object; callers must pair each begin with its own end.
JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}
// The comma belongs before the name, so the key goes through before_value and the value that
// follows skips it.
JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}
JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::integer(std::int64_t value) {
  before_value();
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
  return *this;
}
JsonWriter& JsonWriter::number(double value) {
  before_value();
  out_ += format_json_number(value);
  return *this;
}
JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}
// The text goes in unchecked and unescaped, so it must be exactly one complete JSON value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::value(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return null();
    case JsonValue::Kind::Boolean: return boolean(value.as_boolean());
    case JsonValue::Kind::Integer: return integer(value.as_integer());
    case JsonValue::Kind::Number: return number(value.as_number());
    case JsonValue::Kind::String: return string(value.as_string());
    case JsonValue::Kind::Array:
      begin_array();
      // The parameter hides the method of the same name, hence this->. The recursion goes as deep
      // as the value is nested.
      for (const JsonValue& item : value.as_array()) this->value(item);
      return end_array();
    case JsonValue::Kind::Object:
      begin_object();
      for (const auto& [name, item] : value.as_object()) {
        key(name);
        this->value(item);
      }
      return end_object();
  }
  return *this;
}

std::string to_json(const JsonValue& value) {
  std::string out;
  JsonWriter(out).value(value);
  return out;
}

namespace {

// Builds a JsonValue straight from the parser's events, without the
// intermediate nlohmann tree.
class Builder : public detail::JsonEvents<Builder> {
 public:
  bool scalar(std::nullptr_t) { return add(JsonValue()); }
  bool scalar(bool value) { return add(JsonValue(value)); }
  bool scalar(std::int64_t value) { return add(JsonValue(value)); }
  bool scalar(double value) { return add(JsonValue(value)); }
  bool text(std::string& value) { return add(JsonValue(std::move(value))); }
  bool member_key(std::string& name) {
    // The name waits in the object's own frame, so keys of a nested object cannot overwrite it
    // before its value is complete.
    stack_.back().pending_key = std::move(name);
    return true;
  }
  bool begin_container(bool is_object) {
    stack_.push_back(Frame{is_object, {}, {}, {}});
    return true;
  }
  bool end_container() {
    // The frame must leave the stack before add runs, so that the container lands in its parent
    // and not in itself. For {"a":[1]}, the array is popped and stored under "a", then the object
    // is popped and becomes the result.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.is_object) return add(JsonValue(std::move(frame.object)));
    return add(JsonValue(std::move(frame.array)));
  }
  std::size_t depth() const { return stack_.size(); }

  JsonValue result;

 private:
  struct Frame {
    bool is_object;
    JsonArray array;
    JsonObject object;
    std::string pending_key;
  };
  bool add(JsonValue value) {
    // With no container open, this is the document's top-level value.
    if (stack_.empty()) {
      result = std::move(value);
    } else if (stack_.back().is_object) {
      stack_.back().object.emplace_back(std::move(stack_.back().pending_key), std::move(value));
    } else {
      stack_.back().array.push_back(std::move(value));
    }
    return true;
  }
  std::vector<Frame> stack_;
};

}  // namespace

// An empty optional means the parse failed, and whatever was built so far is dropped. The text
// null succeeds and gives a JsonValue holding null, so callers must test the optional itself.
std::optional<JsonValue> parse_json(std::string_view text, JsonParseError* error) {
  Builder builder;
  if (!detail::run_json_events(text, builder, error)) return std::nullopt;
  return std::move(builder.result);
}

}  // namespace corvanthel::http
