// The record layer: a record is a plain C++ struct with one static field table,
// and that table alone drives three things:
//   - reading a request body (types, inclusive limits, text lengths in code
//     points, full-match patterns; undeclared keys ignored; every faulty field
//     collected into the fixed 422 list);
//   - writing answers (declared order, base-record fields first, every field
//     written, null included, through the never-throwing JsonWriter);
//   - the record's schema in the generated API description.
// Limits bind reading only: an answer carries stored values unchanged, so one
// odd stored text never makes a view fail.
//
// Declaring a record:
//
//   struct PartialDateSchema {
//     std::int64_t year = 0;
//     std::optional<std::int64_t> month;
//     DateQualifier qualifier = DateQualifier::EXACT;
//     static const http::Record<PartialDateSchema>& record();
//   };
//   const http::Record<PartialDateSchema>& PartialDateSchema::record() {
//     static const http::Record<PartialDateSchema> table{
//         "PartialDateSchema", "A possibly incomplete date.",
//         {http::field("year", &PartialDateSchema::year, {.ge = 1, .le = 9999}),
//          http::field("month", &PartialDateSchema::month, {.required = false, .ge = 1, .le = 12}),
//          http::field("qualifier", &PartialDateSchema::qualifier, {.required = false})}};
//     return table;
//   }
//
// A field that is not required takes, when its key is absent, the value the
// member has in a default-constructed struct. std::optional members accept an
// explicit null; other members refuse it. Enumerations travel as texts through
// a specialisation of EnumNames<E>. A map from text to values travels as a
// JSON object in the map's order (support::OrderedMap<std::string, V>).
// Tables are immutable after construction and safe to share between threads.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvanthel/http/json.hpp"
#include "corvanthel/http/json_document.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::http {

// ---- validation issues --------------------------------------------------------

using LocationPart = std::variant<std::string, std::int64_t>;
using Location = std::vector<LocationPart>;

// What an issue shows as its "input": a value of its own, or, for an array or
// an object of a parsed document, its JSON text written once and shared with
// the issues that follow about the same container (the missing fields of one
// object): a container of the body is never copied as a tree.
class IssueInput {
 public:
  IssueInput() = default;
  IssueInput(JsonValue value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // The input of a new issue, after `previous` (the list's last issue, or nullptr).
  static IssueInput of(JsonView input, const IssueInput* previous);
  void write(JsonWriter& w) const;

 private:
  JsonValue value_;
  std::shared_ptr<const std::string> text_;
  // The container the text was written from: its document and node.
  std::weak_ptr<const JsonDocument> document_;
  std::size_t node_ = 0;
};

// One entry of the 422 answer {"detail": [{"type", "loc", "msg", "input"}]}.
struct ValidationIssue {
  std::string type;
  Location loc;
  std::string msg;
  IssueInput input;
};
using ValidationIssues = std::vector<ValidationIssue>;

// A 422 answer lists at most this many issues: the first ones found, in the
// order of reading. Whoever collects issues stops adding them once the list
// holds this many, and reading may stop walking the value there (the request
// is refused anyway), so that a body of a million faulty items costs its own
// parse and a small answer, never an issue per item.
inline constexpr std::size_t MAXIMUM_VALIDATION_ISSUES = 1000;

inline bool issues_full(const ValidationIssues& issues) { return issues.size() >= MAXIMUM_VALIDATION_ISSUES; }
// Appends the issue unless the list is full.
inline void add_issue(ValidationIssues& issues, ValidationIssue issue) {
  if (!issues_full(issues)) issues.push_back(std::move(issue));
}

// Raised (by the router, or by a route that validates something itself) to
// answer the 422 list, cut to its first MAXIMUM_VALIDATION_ISSUES.
class RequestValidationError : public std::runtime_error {
 public:
  explicit RequestValidationError(ValidationIssues issues)
      : std::runtime_error("request validation failed"), issues_(std::move(issues)) {
    if (issues_.size() > MAXIMUM_VALIDATION_ISSUES) issues_.resize(MAXIMUM_VALIDATION_ISSUES);
  }
  const ValidationIssues& issues() const { return issues_; }

 private:
  ValidationIssues issues_;
};

// The JSON text of {"detail": [...]}.
std::string validation_issues_json(const ValidationIssues& issues);

// ---- field options ------------------------------------------------------------

// A full-match text pattern: `text` is what the 422 message and the schema
// show ("^[0-9a-f]{32}$"), `full_match` decides.
struct Pattern {
  std::string text;
  std::function<bool(std::string_view)> full_match;
};
// The identifier form of the system: exactly 32 lowercase hexadecimal digits.
const Pattern& hexadecimal_identifier_pattern();
bool is_hexadecimal_identifier(std::string_view text);

struct FieldOptions {
  bool required = true;
  // Inclusive bounds of numbers.
  std::optional<double> ge{};
  std::optional<double> le{};
  // Text length in code points, list length in items.
  std::optional<std::size_t> min_length{};
  std::optional<std::size_t> max_length{};
  const Pattern* pattern = nullptr;
  // A text field limited to these exact values (the "literal_error" check).
  std::vector<std::string> literals{};
  std::string description{};
};

// Schemas of records and enumerations, collected by name for the API description.
class SchemaRegistry {
 public:
  // True when the name was new (the caller then fills it in).
  bool reserve(const std::string& name);
  void set(const std::string& name, JsonValue schema);
  const JsonObject& components() const { return components_; }

 private:
  JsonObject components_;
};

// ---- codecs -------------------------------------------------------------------

// Specialise for every enumeration carried by records:
//   template <> struct EnumNames<Gender> {
//     static constexpr std::string_view name = "Gender";
//     static const std::vector<std::pair<Gender, std::string_view>>& values();
//   };
// An enumeration with a description text in the API description adds
//     static constexpr std::string_view description = "...";
template <class E>
struct EnumNames;

template <class T>
class Record;

template <class T>
concept HasRecord = requires {
  { T::record() } -> std::same_as<const Record<T>&>;
};
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::values(); };
template <class E>
concept DescribedEnum = NamedEnum<E> && requires {
  { EnumNames<E>::description } -> std::convertible_to<std::string_view>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

namespace detail {

struct Context {
  Location& loc;
  ValidationIssues& issues;
  const FieldOptions& options;
  // Past a full list nothing is copied: neither the location nor the input.
  void fail(std::string type, std::string msg, JsonView input) const {
    if (issues_full(issues)) return;
    IssueInput shown = IssueInput::of(input, issues.empty() ? nullptr : &issues.back().input);
    issues.push_back(ValidationIssue{std::move(type), loc, std::move(msg), std::move(shown)});
  }
};

// Scalars. Each returns false after recording its issue.
bool read_integer(JsonView input, std::int64_t& out, const Context& context);
bool read_number(JsonView input, double& out, const Context& context);
bool read_boolean(JsonView input, bool& out, const Context& context);
bool read_text(JsonView input, std::string& out, const Context& context);
bool read_enum_text(JsonView input, const std::vector<std::string_view>& names,
                    std::size_t& index, const Context& context);
// "'a', 'b' or 'c'"
std::string quoted_choices(const std::vector<std::string_view>& names);
void record_not_object(JsonView input, const Context& context);
void missing(JsonView container, const Context& context);
bool check_list_length(JsonView input, std::size_t size, const Context& context);

JsonValue integer_schema(const FieldOptions& options);
JsonValue number_schema(const FieldOptions& options);
JsonValue boolean_schema();
JsonValue text_schema(const FieldOptions& options);
JsonValue list_schema(JsonValue items, const FieldOptions& options);
JsonValue nullable_schema(JsonValue inner);
JsonValue reference_schema(const std::string& name);
JsonValue enum_component(std::string_view name, const std::vector<std::string_view>& names,
                         std::string_view description = {});
JsonValue map_schema(JsonValue values);
bool record_map_not_object(JsonView input, const Context& context);
JsonValue record_component(const std::string& name, const std::string& description,
                           JsonObject properties, JsonArray required);
std::string field_title(std::string_view name);

template <class E>
std::vector<std::string_view> enum_names() {
  std::vector<std::string_view> names;
  for (const auto& entry : EnumNames<E>::values()) names.push_back(entry.second);
  return names;
}

}  // namespace detail

template <class T>
struct Codec;

template <>
struct Codec<std::int64_t> {
  static bool read(JsonView input, std::int64_t& out, const detail::Context& c) {
    return detail::read_integer(input, out, c);
  }
  static void write(std::int64_t value, JsonWriter& w) { w.integer(value); }
  static JsonValue schema(SchemaRegistry&, const FieldOptions& o) { return detail::integer_schema(o); }
};
template <>
struct Codec<int> {
  static bool read(JsonView input, int& out, const detail::Context& c) {
    std::int64_t wide = 0;
    if (!detail::read_integer(input, wide, c)) return false;
    // An unbounded int field must not wrap a large value into another one.
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
      c.fail("int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size", input);
      return false;
    }
    out = static_cast<int>(wide);
    return true;
  }
  static void write(int value, JsonWriter& w) { w.integer(value); }
  static JsonValue schema(SchemaRegistry&, const FieldOptions& o) { return detail::integer_schema(o); }
};
template <>
struct Codec<double> {
  static bool read(JsonView input, double& out, const detail::Context& c) {
    return detail::read_number(input, out, c);
  }
  static void write(double value, JsonWriter& w) { w.number(value); }
  static JsonValue schema(SchemaRegistry&, const FieldOptions& o) { return detail::number_schema(o); }
};
template <>
struct Codec<bool> {
  static bool read(JsonView input, bool& out, const detail::Context& c) {
    return detail::read_boolean(input, out, c);
  }
  static void write(bool value, JsonWriter& w) { w.boolean(value); }
  static JsonValue schema(SchemaRegistry&, const FieldOptions&) { return detail::boolean_schema(); }
};
template <>
struct Codec<std::string> {
  static bool read(JsonView input, std::string& out, const detail::Context& c) {
    return detail::read_text(input, out, c);
  }
  static void write(const std::string& value, JsonWriter& w) { w.string(value); }
  static JsonValue schema(SchemaRegistry&, const FieldOptions& o) { return detail::text_schema(o); }
};
template <>
struct Codec<JsonValue> {
  static bool read(JsonView input, JsonValue& out, const detail::Context&) {
    out = input.to_value();
    return true;
  }
  static void write(const JsonValue& value, JsonWriter& w) { w.value(value); }
  static JsonValue schema(SchemaRegistry&, const FieldOptions&) { return JsonValue(JsonObject{}); }
};

template <NamedEnum E>
struct Codec<E> {
  static bool read(JsonView input, E& out, const detail::Context& c) {
    static const std::vector<std::string_view> names = detail::enum_names<E>();
    std::size_t index = 0;
    if (!detail::read_enum_text(input, names, index, c)) return false;
    out = EnumNames<E>::values()[index].first;
    return true;
  }
  static void write(E value, JsonWriter& w) {
    for (const auto& entry : EnumNames<E>::values()) {
      if (entry.first == value) {
        w.string(entry.second);
        return;
      }
    }
    w.null();
  }
  static JsonValue schema(SchemaRegistry& registry, const FieldOptions&) {
    const std::string name(EnumNames<E>::name);
    if (registry.reserve(name)) {
      std::string_view description;
      if constexpr (DescribedEnum<E>) description = EnumNames<E>::description;
      registry.set(name, detail::enum_component(name, detail::enum_names<E>(), description));
    }
    return detail::reference_schema(name);
  }
};

template <HasRecord R>
struct Codec<R> {
  static bool read(JsonView input, R& out, const detail::Context& c) {
    return R::record().read(input, out, c.loc, c.issues);
  }
  static void write(const R& value, JsonWriter& w) { R::record().write(value, w); }
  static JsonValue schema(SchemaRegistry& registry, const FieldOptions&) {
    return R::record().schema(registry);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(JsonView input, std::optional<T>& out, const detail::Context& c) {
    if (input.is_null()) {
      out.reset();
      return true;
    }
    T value{};
    if (!Codec<T>::read(input, value, c)) return false;
    out = std::move(value);
    return true;
  }
  static void write(const std::optional<T>& value, JsonWriter& w) {
    if (value) {
      Codec<T>::write(*value, w);
    } else {
      w.null();
    }
  }
  static JsonValue schema(SchemaRegistry& registry, const FieldOptions& o) {
    return detail::nullable_schema(Codec<T>::schema(registry, o));
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(JsonView input, std::vector<T>& out, const detail::Context& c) {
    if (!input.is_array()) {
      c.fail("list_type", "Input should be a valid list", input);
      return false;
    }
    bool ok = true;
    // No room is reserved ahead and nothing is kept after a faulty item: a
    // long list of faulty items holds no value of T per item.
    std::vector<T> values;
    static const FieldOptions item_options{};
    const detail::Context item_context{c.loc, c.issues, item_options};
    std::int64_t i = 0;
    for (const JsonView item : input.items()) {
      if (!ok && issues_full(c.issues)) return false;
      c.loc.emplace_back(i++);
      T value{};
      if (Codec<T>::read(item, value, item_context)) {
        if (ok) values.push_back(std::move(value));
      } else {
        if (ok) std::vector<T>().swap(values);
        ok = false;
      }
      c.loc.pop_back();
    }
    if (!ok) return false;
    if (!detail::check_list_length(input, values.size(), c)) return false;
    out = std::move(values);
    return true;
  }
  static void write(const std::vector<T>& value, JsonWriter& w) {
    w.begin_array();
    for (const T& item : value) Codec<T>::write(item, w);
    w.end_array();
  }
  static JsonValue schema(SchemaRegistry& registry, const FieldOptions& o) {
    static const FieldOptions item_options{};
    return detail::list_schema(Codec<T>::schema(registry, item_options), o);
  }
};

// A map from text to values: a JSON object, its members in the map's order.
template <class V>
struct Codec<support::OrderedMap<std::string, V>> {
  using Map = support::OrderedMap<std::string, V>;
  static bool read(JsonView input, Map& out, const detail::Context& c) {
    if (!input.is_object()) return detail::record_map_not_object(input, c);
    bool ok = true;
    Map values;
    static const FieldOptions value_options{};
    const detail::Context value_context{c.loc, c.issues, value_options};
    for (const JsonViewMember member : input.members()) {
      if (!ok && issues_full(c.issues)) return false;
      c.loc.emplace_back(std::string(member.key));
      V value{};
      if (Codec<V>::read(member.value, value, value_context)) {
        if (ok) values.assign(std::string(member.key), std::move(value));
      } else {
        if (ok) values = Map();
        ok = false;
      }
      c.loc.pop_back();
    }
    if (!ok) return false;
    out = std::move(values);
    return true;
  }
  static void write(const Map& value, JsonWriter& w) {
    w.begin_object();
    for (const auto& [key, item] : value) {
      w.key(key);
      Codec<V>::write(item, w);
    }
    w.end_object();
  }
  static JsonValue schema(SchemaRegistry& registry, const FieldOptions&) {
    static const FieldOptions value_options{};
    return detail::map_schema(Codec<V>::schema(registry, value_options));
  }
};

// ---- fields and records -------------------------------------------------------

template <class T>
struct Field {
  std::string name;
  FieldOptions options;
  bool nullable = false;
  std::function<bool(JsonView, T&, Location&, ValidationIssues&)> read;
  std::function<void(const T&, JsonWriter&)> write;
  std::function<JsonValue(SchemaRegistry&)> schema;
  std::function<JsonValue()> default_value;  // the default as JSON, for the schema
};

template <class T, class M>
Field<T> field(std::string name, M T::*member, FieldOptions options = {}) {
  Field<T> result;
  result.name = std::move(name);
  result.options = std::move(options);
  result.nullable = IsOptional<M>::value;
  auto shared = std::make_shared<FieldOptions>(result.options);
  result.read = [member, shared](JsonView input, T& target, Location& loc,
                                 ValidationIssues& issues) {
    const detail::Context context{loc, issues, *shared};
    return Codec<M>::read(input, target.*member, context);
  };
  result.write = [member](const T& source, JsonWriter& w) { Codec<M>::write(source.*member, w); };
  result.schema = [shared](SchemaRegistry& registry) { return Codec<M>::schema(registry, *shared); };
  result.default_value = [member]() {
    T blank{};
    std::string text;
    JsonWriter w(text);
    Codec<M>::write(blank.*member, w);
    return parse_json(text).value_or(JsonValue());
  };
  return result;
}

template <class T>
class Record {
 public:
  Record(std::string name, std::string description, std::vector<Field<T>> fields)
      : name_(std::move(name)), description_(std::move(description)), fields_(std::move(fields)) {}

  // A record that extends a base record: the base's fields come first.
  template <class Base>
    requires std::is_base_of_v<Base, T>
  Record(std::string name, std::string description, const Record<Base>& base,
         std::vector<Field<T>> fields)
      : name_(std::move(name)), description_(std::move(description)) {
    for (const Field<Base>& inherited : base.fields()) {
      Field<T> adapted;
      adapted.name = inherited.name;
      adapted.options = inherited.options;
      adapted.nullable = inherited.nullable;
      adapted.read = [read = inherited.read](JsonView input, T& target, Location& loc,
                                             ValidationIssues& issues) {
        return read(input, static_cast<Base&>(target), loc, issues);
      };
      adapted.write = [write = inherited.write](const T& source, JsonWriter& w) {
        write(static_cast<const Base&>(source), w);
      };
      adapted.schema = inherited.schema;
      adapted.default_value = inherited.default_value;
      fields_.push_back(std::move(adapted));
    }
    for (Field<T>& own : fields) fields_.push_back(std::move(own));
  }

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::vector<Field<T>>& fields() const { return fields_; }

  // Reads `input` into `out` (which starts from the defaults); appends an issue
  // for every faulty field and returns false when there was any.
  bool read(JsonView input, T& out, Location& loc, ValidationIssues& issues) const {
    if (!input.is_object()) {
      static const FieldOptions none{};
      detail::record_not_object(input, detail::Context{loc, issues, none});
      return false;
    }
    bool ok = true;
    for (const Field<T>& f : fields_) {
      if (!ok && issues_full(issues)) return false;
      loc.emplace_back(f.name);
      const std::optional<JsonView> value = input.find(f.name);
      if (!value) {
        if (f.options.required) {
          detail::missing(input, detail::Context{loc, issues, f.options});
          ok = false;
        }
      } else if (!f.read(*value, out, loc, issues)) {
        ok = false;
      }
      loc.pop_back();
    }
    return ok;
  }

  void write(const T& value, JsonWriter& w) const {
    w.begin_object();
    for (const Field<T>& f : fields_) {
      w.key(f.name);
      f.write(value, w);
    }
    w.end_object();
  }

  // Registers the record (and what it holds) and returns the schema that
  // points at it ({"$ref": ...}).
  JsonValue schema(SchemaRegistry& registry) const {
    if (registry.reserve(name_)) {
      JsonObject properties;
      JsonArray required;
      for (const Field<T>& f : fields_) {
        JsonValue property = f.schema(registry);
        JsonObject decorated = property.is_object() ? property.as_object() : JsonObject{};
        if (!f.options.required) decorated.emplace_back("default", f.default_value());
        decorated.emplace_back("title", detail::field_title(f.name));
        if (!f.options.description.empty()) {
          decorated.emplace_back("description", f.options.description);
        }
        properties.emplace_back(f.name, JsonValue(std::move(decorated)));
        if (f.options.required) required.emplace_back(f.name);
      }
      registry.set(name_, detail::record_component(name_, description_, std::move(properties),
                                                   std::move(required)));
    }
    return detail::reference_schema(name_);
  }

 private:
  std::string name_;
  std::string description_;
  std::vector<Field<T>> fields_;
};

// ---- entry points -------------------------------------------------------------

// Reads a request value as record T; throws RequestValidationError with every
// issue (locations under `prefix`, e.g. {"body"}).
template <class T>
T read_record(JsonView input, Location prefix = {"body"}) {
  T value{};
  ValidationIssues issues;
  if (!Codec<T>::read(input, value, detail::Context{prefix, issues, FieldOptions{}})) {
    throw RequestValidationError(std::move(issues));
  }
  return value;
}

// The compact JSON text of a value written through its codec (records,
// lists of records, scalars).
template <class T>
std::string write_json(const T& value) {
  std::string text;
  JsonWriter w(text);
  Codec<T>::write(value, w);
  return text;
}

}  // namespace corvanthel::http
