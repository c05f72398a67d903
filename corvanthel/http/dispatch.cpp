#include "corvanthel/http/dispatch.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvanthel/http/json_document.hpp"
#include "corvanthel/http/multipart.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::http {
namespace {

bool read_parameter(const Parameter& parameter, const std::optional<std::string>& raw, Location loc,
                    ValidationIssues& issues, JsonValue& out) {
  const detail::Context context{loc, issues, parameter.options};
  if (!raw) {
    if (parameter.options.required) {
      detail::missing(JsonValue(), context);
      return false;
    }
    out = parameter.default_value;
    return true;
  }
  const JsonValue input(*raw);
  switch (parameter.type) {
    case ParameterType::Text: {
      std::string text;
      if (!detail::read_text(input, text, context)) return false;
      out = JsonValue(std::move(text));
      return true;
    }
    case ParameterType::Integer: {
      std::int64_t value = 0;
      if (!detail::read_integer(input, value, context)) return false;
      out = JsonValue(value);
      return true;
    }
    case ParameterType::Number: {
      double value = 0;
      if (!detail::read_number(input, value, context)) return false;
      out = JsonValue(value);
      return true;
    }
    case ParameterType::Boolean: {
      bool value = false;
      if (!detail::read_boolean(input, value, context)) return false;
      out = JsonValue(value);
      return true;
    }
    case ParameterType::Enumeration: {
      const std::vector<std::string_view> names(parameter.options.literals.begin(),
                                                parameter.options.literals.end());
      std::size_t index = 0;
      if (!detail::read_enum_text(input, names, index, context)) return false;
      out = JsonValue(parameter.options.literals[index]);
      return true;
    }
  }
  return false;
}

struct RequestValues {
  const Request& request;
  const PathValues& path_values;
  std::vector<std::pair<std::string, std::string>> query;
  FormValues form;

  std::optional<std::string> raw(const Parameter& parameter) const {
    const std::string& name = parameter.wire_name();
    const auto last_of =
        [&](const std::vector<std::pair<std::string, std::string>>& fields) -> std::optional<std::string> {
      std::optional<std::string> value;
      for (const auto& field : fields) {
        if (field.first == name) value = field.second;  // the last one wins
      }
      return value;
    };
    switch (parameter.in) {
      case ParameterIn::Path:
        for (const auto& value : path_values) {
          if (value.first == name) return value.second;
        }
        return std::nullopt;
      case ParameterIn::Query:
        return last_of(query);
      case ParameterIn::Header:
        if (const std::string* value = request.header(name)) return *value;
        return std::nullopt;
      case ParameterIn::Form:
        return last_of(form.fields);
      case ParameterIn::File:
        return std::nullopt;
    }
    return std::nullopt;
  }
};

// Moves the form's own issues about a field (its bytes, its type) to `issues`;
// false when there was none.
bool take_form_issues(FormValues& form, const Location& loc, ValidationIssues& issues) {
  bool found = false;
  std::erase_if(form.issues, [&](ValidationIssue& issue) {
    if (issue.loc != loc) return false;
    add_issue(issues, std::move(issue));
    found = true;
    return true;
  });
  return found;
}

// Reads every parameter of a list into the context; false when any is faulty.
bool read_parameters(const std::vector<Parameter>& parameters, RequestValues& values,
                     RequestContext& context, ValidationIssues& issues) {
  bool ok = true;
  for (const Parameter& parameter : parameters) {
    Location loc{std::string(location_name(parameter.in)), parameter.wire_name()};
    // A field sent in a form that cannot be taken as sent is that field's issue.
    if ((parameter.in == ParameterIn::Form || parameter.in == ParameterIn::File) &&
        take_form_issues(values.form, loc, issues)) {
      ok = false;
      continue;
    }
    if (parameter.in == ParameterIn::File) {
      const UploadedFile* found = nullptr;
      for (const UploadedFile& file : values.form.files) {
        if (file.field_name == parameter.wire_name()) found = &file;
      }
      if (found == nullptr && parameter.options.required) {
        add_issue(issues, ValidationIssue{"missing", loc, "Field required", JsonValue()});
        ok = false;
      }
      continue;
    }
    JsonValue value;
    if (read_parameter(parameter, values.raw(parameter), loc, issues, value)) {
      context.set_parameter(parameter.name, std::move(value));
    } else {
      ok = false;
    }
  }
  return ok;
}

bool is_json_media_type(std::string_view content_type) {
  const std::string type = media_type_essence(content_type);
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

// Bodies of this size and more are read (parsed and validated) one at a time:
// the compact form of a body of small values takes up to about 4 times its
// size, and several such bodies read at once would add up.
constexpr std::size_t LARGE_BODY_BYTES = std::size_t{16} << 20;

std::mutex& large_body_gate() {
  static std::mutex gate;
  return gate;
}

// The route's body read into its record (empty when there were issues), with
// its issues apart: they come after those of the parameters.
struct BodyReading {
  std::any record;
  ValidationIssues issues;
};

// A body that is not JSON ends the request at once. The parsed document goes
// before the caller goes on: the record holds what the route needs.
BodyReading read_body(const Route& route, const Request& request) {
  BodyReading reading;
  if (request.body.empty()) {
    add_issue(reading.issues, ValidationIssue{"missing", {std::string("body")}, "Field required", JsonValue()});
    return reading;
  }
  const std::string* type = request.header("content-type");
  if (type != nullptr && !is_json_media_type(*type)) {
    const JsonValue text(support::sanitize_utf8(request.body));
    reading.record = route.body_spec.read(text, reading.issues);
    return reading;
  }
  std::unique_lock<std::mutex> one_at_a_time(large_body_gate(), std::defer_lock);
  if (request.body.size() >= LARGE_BODY_BYTES) one_at_a_time.lock();
  JsonParseError error;
  const std::shared_ptr<const JsonDocument> document = parse_json_document(request.body, &error);
  if (!document) {
    throw RequestValidationError({ValidationIssue{"json_invalid",
                                                  {std::string("body"), static_cast<std::int64_t>(error.position)},
                                                  "JSON decode error",
                                                  JsonValue(JsonObject{})}});
  }
  if (document->root().is_null()) {
    // A JSON null body counts as no body: the body is required.
    add_issue(reading.issues, ValidationIssue{"missing", {std::string("body")}, "Field required", JsonValue()});
  } else {
    reading.record = route.body_spec.read(document->root(), reading.issues);
  }
  return reading;
}

bool travels_in_head(const Parameter& parameter) {
  return parameter.in == ParameterIn::Path || parameter.in == ParameterIn::Query ||
         parameter.in == ParameterIn::Header;
}

}  // namespace

void resolve_from_head(const Route& route, const Request& head, const PathValues& path_values) {
  if (route.body_spec.present) return;
  RequestContext context(head);
  RequestValues values{head, path_values, parse_query(head.raw_query), {}};
  for (const Dependency& dependency : route.dependencies) {
    if (!std::all_of(dependency.parameters.begin(), dependency.parameters.end(), travels_in_head)) return;
    ValidationIssues own;
    if (!read_parameters(dependency.parameters, values, context, own)) return;
    if (dependency.resolve) dependency.resolve(context);
  }
}

Response dispatch(const Route& route, const Request& request, const PathValues& path_values) {
  RequestContext context(request);
  RequestValues values{request, path_values, parse_query(request.raw_query), {}};
  TemporaryFiles temporary;

  // 1. The body is read first: one that is not JSON ends the request at once.
  BodyReading body;
  if (route.body_spec.present) body = read_body(route, request);
  if (reads_form(route)) {
    if (request.is_multipart) {
      read_multipart(request, route, values.form, temporary);
    } else if (const std::string* type = request.header("content-type");
               type != nullptr && type->starts_with("application/x-www-form-urlencoded")) {
      values.form.fields = parse_query(request.body);
    }
  }
  for (const UploadedFile& file : values.form.files) context.add_file(file);

  // 2. Dependencies, in order; one with faulty parameters is not run.
  ValidationIssues issues;
  for (const Dependency& dependency : route.dependencies) {
    ValidationIssues own;
    if (read_parameters(dependency.parameters, values, context, own)) {
      if (dependency.resolve) dependency.resolve(context);
    } else {
      for (ValidationIssue& issue : own) add_issue(issues, std::move(issue));
    }
  }

  // 3. The route's own parameters and body, every issue together.
  read_parameters(route.parameters, values, context, issues);
  // The form's issues about parts the route does not name, last.
  for (ValidationIssue& issue : values.form.issues) add_issue(issues, std::move(issue));
  for (ValidationIssue& issue : body.issues) add_issue(issues, std::move(issue));
  if (body.record.has_value()) context.set_body(std::move(body.record));
  if (!issues.empty()) throw RequestValidationError(std::move(issues));
  return route.handler(context);
}

}  // namespace corvanthel::http
