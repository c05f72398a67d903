// Routes and routers: a route is declared once (method, path, tags, parameters,
// request record, answer record, description) and that one declaration drives
// dispatch, validation and the API description.
//
//   http::Router router("/api/profiles/{profile_identifier}", {"persons"});
//   router.dependency(repository_dependency);           // runs before the fields
//   router.add({.method = "GET", .path = "/persons/{person_identifier}",
//               .name = "read_person", .description = "Read one person.",
//               .parameters = {http::Parameter::path("person_identifier")},
//               .handler = [](http::RequestContext& context) { ... }})
//       .answer<PersonDetail>();
//
// Paths are templates of "/"-separated segments; "{name}" matches one
// non-empty decoded segment. The order of checks for one request is fixed and
// observable: a body that is not JSON is refused first (422 "json_invalid");
// then the dependencies run in order (a dependency whose own parameters are
// faulty is skipped and its issues kept; one that throws ends the request);
// then every parameter and the body are read, and all issues together give one
// 422. Only then does the handler run.
//
// Routers are configured on one thread before serving; afterwards they are
// read-only and shared by all worker threads.
#pragma once

#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "corvanthel/http/json.hpp"
#include "corvanthel/http/message.hpp"
#include "corvanthel/http/record.hpp"

namespace corvanthel::http {

enum class ParameterIn { Path, Query, Header, Form, File };
// Enumeration: a text limited to options.literals, refused with the "enum"
// type (Text with literals gives "literal_error").
enum class ParameterType { Text, Integer, Number, Boolean, Enumeration };

// Where a parameter travels, as validation locations and the API description
// name it: "path", "query", "header", and "body" for form fields and files.
const char* location_name(ParameterIn in);

struct Parameter {
  ParameterIn in = ParameterIn::Query;
  std::string name;  // the name handlers read it by
  ParameterType type = ParameterType::Text;
  FieldOptions options;          // required, bounds, lengths, pattern, literals, description
  std::string alias;             // the name on the wire when it differs
  JsonValue default_value;       // when not required and absent
  std::uint64_t max_bytes = 0;   // files: the size cap (0: the server's payload limit)

  static Parameter path(std::string name, FieldOptions options = {}) {
    return Parameter{ParameterIn::Path, std::move(name), ParameterType::Text, std::move(options), {}, {}, 0};
  }
  static Parameter query(std::string name, ParameterType type, FieldOptions options = {},
                         JsonValue default_value = {}, std::string alias = {}) {
    return Parameter{ParameterIn::Query, std::move(name), type, std::move(options),
                     std::move(alias), std::move(default_value), 0};
  }
  static Parameter form(std::string name, FieldOptions options = {}) {
    return Parameter{ParameterIn::Form, std::move(name), ParameterType::Text, std::move(options), {}, {}, 0};
  }
  static Parameter file(std::string name, std::uint64_t max_bytes, FieldOptions options = {}) {
    return Parameter{ParameterIn::File, std::move(name), ParameterType::Text, std::move(options),
                     {}, {}, max_bytes};
  }
  const std::string& wire_name() const { return alias.empty() ? name : alias; }
};

class RequestContext;

// A per-request dependency: its own parameters are read first; when they are
// all valid, `resolve` runs and may throw (a missing profile gives 404 before
// any field of the body is looked at) or provide values to the handler.
struct Dependency {
  std::string name{};
  std::vector<Parameter> parameters{};
  std::function<void(RequestContext&)> resolve;
};

// What the handler sees: the validated parameters, the body record, the
// uploaded files and the values the dependencies provided.
class RequestContext {
 public:
  explicit RequestContext(const Request& request) : request_(request) {}

  const Request& request() const { return request_; }

  // A validated parameter (or its default); nullptr when absent and without default.
  const JsonValue* parameter(std::string_view name) const;
  // Shorthands; throw std::logic_error when the parameter is not declared or absent.
  const std::string& text(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;
  double number(std::string_view name) const;
  bool boolean(std::string_view name) const;
  // A file part; nullptr when the optional file was not sent.
  const UploadedFile* file(std::string_view name) const;

  template <class T>
  const T& body() const {
    return std::any_cast<const T&>(body_);
  }
  bool has_body() const { return body_.has_value(); }

  // Values shared between dependencies and the handler, one per type.
  template <class T>
  void provide(T value) {
    provided_.insert_or_assign(std::type_index(typeid(T)), std::any(std::move(value)));
  }
  template <class T>
  T* find() {
    auto found = provided_.find(std::type_index(typeid(T)));
    return found == provided_.end() ? nullptr : std::any_cast<T>(&found->second);
  }
  template <class T>
  T& get() {
    auto found = provided_.find(std::type_index(typeid(T)));
    if (found == provided_.end()) throw std::logic_error("no dependency provided this value");
    return std::any_cast<T&>(found->second);
  }

  // Set by the router.
  void set_parameter(std::string name, JsonValue value) { parameters_.insert_or_assign(std::move(name), std::move(value)); }
  void set_body(std::any body) { body_ = std::move(body); }
  void add_file(UploadedFile file) { files_.push_back(std::move(file)); }
  const std::vector<UploadedFile>& files() const { return files_; }

 private:
  const Request& request_;
  std::map<std::string, JsonValue, std::less<>> parameters_;
  std::vector<UploadedFile> files_;
  std::any body_;
  std::map<std::type_index, std::any> provided_;
};

using Handler = std::function<Response(RequestContext&)>;

// The request body of a route, type-erased from its record.
struct BodySpec {
  bool present = false;
  std::function<std::any(JsonView, ValidationIssues&)> read;
  std::function<JsonValue(SchemaRegistry&)> schema;
};

// The documented answer of a route.
struct AnswerSpec {
  int status = 200;
  std::string description = "Successful Response";
  std::function<JsonValue(SchemaRegistry&)> schema;  // empty: no JSON body described
  std::string media_type = "application/json";
};

// How a route takes its request body: the largest accepted (0: the server's
// limit), and whether it goes to a temporary file (Request::body_file, or the
// multipart reader over it) instead of memory. A body announced larger is
// answered 413 from the request's head, before any of it is read; the answer
// states `stated_bytes` when set: the limit of the file a form carries, which
// the body may pass by the form's framing (see throw_body_too_large).
struct BodyLimit {
  std::uint64_t max_bytes = 0;
  bool spool_to_file = false;
  std::uint64_t stated_bytes = 0;
};

struct Route {
  std::string method{};  // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string path{};    // relative to the router's prefix
  std::string name;    // the operation's name ("read_person"): summary and operation id
  std::string description{};
  std::vector<std::string> tags{};
  std::vector<Parameter> parameters{};
  Handler handler{};
  bool include_in_schema = true;
  std::vector<Dependency> dependencies{};
  BodySpec body_spec{};
  AnswerSpec answer_spec{};
  BodyLimit body_limit{};

  // A body of up to `max_bytes`, spooled to disk when asked.
  Route& limit_body(std::uint64_t max_bytes, bool spool_to_file = false) {
    body_limit = BodyLimit{max_bytes, spool_to_file, 0};
    return *this;
  }
  // A form carrying a file of up to `file_bytes`, with `allowance` for its
  // framing and text fields, spooled to disk. A body larger than both is
  // refused stating `file_bytes`, the limit a larger file meets once read.
  Route& limit_upload(std::uint64_t file_bytes, std::uint64_t allowance) {
    body_limit = BodyLimit{file_bytes + allowance, true, file_bytes};
    return *this;
  }

  template <class T>
  Route& body() {
    body_spec.present = true;
    body_spec.read = [](JsonView input, ValidationIssues& issues) -> std::any {
      T value{};
      Location loc{"body"};
      if (!Codec<T>::read(input, value, detail::Context{loc, issues, FieldOptions{}})) return {};
      return std::any(std::move(value));
    };
    body_spec.schema = [](SchemaRegistry& registry) { return Codec<T>::schema(registry, FieldOptions{}); };
    return *this;
  }
  template <class T>
  Route& answer(int status = 200, std::string description = "Successful Response") {
    answer_spec.status = status;
    answer_spec.description = std::move(description);
    answer_spec.schema = [](SchemaRegistry& registry) { return Codec<T>::schema(registry, FieldOptions{}); };
    return *this;
  }
  // An answer without a described JSON body (204, files, HTML, redirects).
  Route& answer_without_body(int status, std::string description, std::string media_type = {}) {
    answer_spec.status = status;
    answer_spec.description = std::move(description);
    answer_spec.schema = nullptr;
    answer_spec.media_type = std::move(media_type);
    return *this;
  }
};

class Router {
 public:
  explicit Router(std::string prefix = {}, std::vector<std::string> tags = {})
      : prefix_(std::move(prefix)), tags_(std::move(tags)) {}

  // Dependencies of every route of the router, run before the route's own.
  Router& dependency(Dependency dependency) {
    dependencies_.push_back(std::move(dependency));
    return *this;
  }
  // Declares a route; the reference stays valid for the router's life.
  Route& add(Route route) {
    routes_.push_back(std::move(route));
    return routes_.back();
  }

  const std::string& prefix() const { return prefix_; }
  const std::vector<std::string>& tags() const { return tags_; }
  const std::vector<Dependency>& dependencies() const { return dependencies_; }
  const std::deque<Route>& routes() const { return routes_; }

 private:
  std::string prefix_;
  std::vector<std::string> tags_;
  std::vector<Dependency> dependencies_;
  std::deque<Route> routes_;
};

// The 413 of a body announced over `max_bytes`, the route's cap. A route that
// takes files (a file parameter, or a raw body spooled to disk) is told with
// UploadTooLargeError the limit of its file: BodyLimit::stated_bytes, else
// its largest file parameter's cap, else the cap itself. Any other route (a
// JSON body, a plain form) gets HttpError 413 "Requête trop volumineuse
// (maximum N Mo).": no file was sent.
[[noreturn]] void throw_body_too_large(const Route& route, std::uint64_t max_bytes);

// A JSON answer of a record (or a list of records) written through its table.
template <class T>
Response json_response(const T& value, int status = 200) {
  return Response::json_text(write_json(value), status);
}

// Percent-decoding and form decoding of query strings and form bodies: split
// on "&" only, empty fields skipped, a field without "=" has the empty value,
// "+" is a blank, the decoded bytes read as UTF-8 with each invalid byte
// becoming U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw_query);
std::string percent_decode(std::string_view text, bool plus_is_space);

}  // namespace corvanthel::http
