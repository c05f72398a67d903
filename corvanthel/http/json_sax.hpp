// What the two readers of JSON texts share (parse_json into a JsonValue tree,
// parse_json_document into the compact form): the strict parser's events,
// the nesting bound and the error position told to the client. Internal to
// the HTTP layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvanthel/http/json.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::http::detail {

inline constexpr std::size_t MAXIMUM_JSON_DEPTH = 512;

// The events every reader handles alike. Derived provides scalar(...) for
// null, booleans, std::int64_t and double, text(std::string&),
// member_key(std::string&), begin_container(bool is_object), end_container()
// and depth().
template <class Derived>
class JsonEvents {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return self().scalar(nullptr); }
  bool boolean(bool value) { return self().scalar(value); }
  bool number_integer(number_integer_t value) { return self().scalar(static_cast<std::int64_t>(value)); }
  // Integers past the signed 64-bit range are kept as doubles.
  bool number_unsigned(number_unsigned_t value) {
    if (value <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return self().scalar(static_cast<std::int64_t>(value));
    }
    return self().scalar(static_cast<double>(value));
  }
  bool number_float(number_float_t value, const string_t&) {
    return self().scalar(static_cast<double>(value));
  }
  bool string(string_t& value) { return self().text(value); }
  bool binary(binary_t&) { return false; }
  bool key(string_t& name) { return self().member_key(name); }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return self().end_container(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return self().end_container(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_position = position;
    failed = true;
    return false;
  }

  bool failed = false;
  bool deep = false;
  std::size_t error_position = 0;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  bool open(bool is_object) {
    if (self().depth() >= MAXIMUM_JSON_DEPTH) {
      deep = true;
      failed = true;
      return false;
    }
    return self().begin_container(is_object);
  }
};

// Runs the strict parser over the text; false with *error filled in when the
// text is refused.
template <class Derived>
bool run_json_events(std::string_view text, JsonEvents<Derived>& events, JsonParseError* error) {
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &static_cast<Derived&>(events),
                                   nlohmann::json::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception&) {
    // The parser's own refusal of the text. Anything else (memory exhausted)
    // is not the client's fault and passes to the caller.
    ok = false;
  }
  if (ok && !events.failed) return true;
  if (error != nullptr) {
    // nlohmann counts bytes from 1 at the failing character; the position
    // told to the client is the offset in code points of the text.
    std::size_t bytes = events.error_position > 0 ? events.error_position - 1 : 0;
    if (bytes > text.size()) bytes = text.size();
    error->position = support::code_point_count(text.substr(0, bytes));
    error->reason = events.deep ? "Nesting too deep" : "Expecting value";
  }
  return false;
}

}  // namespace corvanthel::http::detail
