/*
 * Turns route declarations into the OpenAPI document in one pass over the routes. Each route
 * becomes an operation, and the schemas it needs are collected in one registry shared by the whole
 * run. The components section is therefore read from the registry last, once every route and the
 * two validation records have been entered. Objects are filled by appending, so the order of the
 * statements is the order of the members in the text.
 */
#include "corvanthel/http/api_description.hpp"

#include <algorithm>
#include <utility>

#include "corvanthel/support/text.hpp"

namespace corvanthel::http {
namespace {

// Joins name, path and method into one identifier, replacing every byte that is not an ASCII
// letter, digit or underscore. For name "read_person", path "/people/{id}" and method GET the
// result is "read_person_people__id__get". A non-ASCII character gives one underscore for each of
// its UTF-8 bytes.
std::string operation_id(const Route& route) {
  std::string id;
  for (char c : route.name + route.path) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    id += word ? c : '_';
  }
  return id + "_" + support::ascii_lower(route.method);
}

// Starts from the schema of the parameter's type, then appends what belongs to the parameter
// itself. An enumeration goes through the text schema, which gets its options like any other text.
JsonValue parameter_schema(const Parameter& parameter) {
  JsonValue base;
  switch (parameter.type) {
    case ParameterType::Text:
    case ParameterType::Enumeration:
      base = detail::text_schema(parameter.options);
      break;
    case ParameterType::Integer:
      base = detail::integer_schema(parameter.options);
      break;
    case ParameterType::Number:
      base = detail::number_schema(parameter.options);
      break;
    case ParameterType::Boolean:
      base = detail::boolean_schema();
      break;
  }
  JsonObject schema = base.as_object();
  // A required parameter has no default to show, so the member appears only for optional ones.
  if (!parameter.options.required) schema.emplace_back("default", parameter.default_value);
  schema.emplace_back("title", detail::field_title(parameter.wire_name()));
  if (!parameter.options.description.empty())
    schema.emplace_back("description", parameter.options.description);
  return schema;
}

JsonValue validation_error_component() {
  // The result is dereferenced without a check, which holds only while the literal is well-formed
  // JSON. Keep it so when editing.
  return *parse_json(
      R"({"properties":{"loc":{"items":{"anyOf":[{"type":"string"},{"type":"integer"}]},"type":"array",)"
      R"("title":"Location"},"msg":{"type":"string","title":"Message"},"type":{"type":"string",)"
      R"("title":"Error Type"},"input":{"title":"Input"}},"type":"object","required":["loc","msg","type"],)"
      R"("title":"ValidationError"})");
}

// Refers to ValidationError by its component path, so the two records must be registered together
// and under these exact names.
JsonValue http_validation_error_component() {
  return *parse_json(
      R"({"properties":{"detail":{"items":{"$ref":"#/components/schemas/ValidationError"},"type":"array",)"
      R"("title":"Detail"}},"type":"object","title":"HTTPValidationError"})");
}

// One operation; `validates` is set when the route reads anything that can
// be refused with 422.
JsonObject describe_operation(const Route& route, SchemaRegistry& registry, bool& validates) {
  JsonObject operation;
  if (!route.tags.empty()) operation.emplace_back("tags", JsonArray(route.tags.begin(), route.tags.end()));
  operation.emplace_back("summary", detail::field_title(route.name));
  if (!route.description.empty()) operation.emplace_back("description", route.description);
  operation.emplace_back("operationId", operation_id(route));

  JsonArray parameters;
  JsonObject form_properties;
  JsonArray form_required;
  // Sorts a parameter into one of two places. Form fields and files become properties of a single
  // request body, because OpenAPI 3 has no parameter location for them; everything else becomes an
  // entry of the parameters list.
  const auto describe = [&](const Parameter& parameter) {
    if (parameter.in == ParameterIn::Form || parameter.in == ParameterIn::File) {
      JsonObject schema;
      if (parameter.in == ParameterIn::File) {
        schema = JsonObject{{"type", "string"}, {"format", "binary"}};
      } else {
        schema = detail::text_schema(parameter.options).as_object();
      }
      schema.emplace_back("title", detail::field_title(parameter.wire_name()));
      form_properties.emplace_back(parameter.wire_name(), JsonValue(std::move(schema)));
      if (parameter.options.required) form_required.emplace_back(parameter.wire_name());
      return;
    }
    // OpenAPI demands that a path parameter be marked required, so its own option is not
    // consulted.
    JsonObject entry{{"name", parameter.wire_name()},
                     {"in", location_name(parameter.in)},
                     {"required", parameter.in == ParameterIn::Path || parameter.options.required},
                     {"schema", parameter_schema(parameter)}};
    if (!parameter.options.description.empty())
      entry.emplace_back("description", parameter.options.description);
    parameters.emplace_back(std::move(entry));
  };
  // A body alone is enough for a 422 answer. Otherwise the first parameter met, from a dependency
  // or from the route, sets the flag.
  validates = route.body_spec.present;
  // Dependencies are described before the route's own parameters, so theirs come first in the
  // list.
  for (const Dependency& dependency : route.dependencies) {
    for (const Parameter& parameter : dependency.parameters) {
      describe(parameter);
      validates = true;
    }
  }
  for (const Parameter& parameter : route.parameters) {
    describe(parameter);
    validates = true;
  }
  if (!parameters.empty()) operation.emplace_back("parameters", JsonValue(std::move(parameters)));
  // A JSON body takes precedence: form fields are turned into a body only when no JSON body is
  // declared.
  if (route.body_spec.present) {
    JsonObject content{{"application/json", JsonObject{{"schema", route.body_spec.schema(registry)}}}};
    operation.emplace_back("requestBody", JsonObject{{"content", content}, {"required", true}});
  } else if (!form_properties.empty()) {
    // The form has no record type of its own, so its component is named after the operation, for
    // example "Body_add_photo_photos_post" for route "add_photo" on POST "/photos".
    const std::string name = "Body_" + operation_id(route);
    // The component is built only when the registry grants the name. The reference below is
    // written in either case, so the name must end up registered.
    if (registry.reserve(name)) {
      registry.set(name,
                   detail::record_component(name, "", std::move(form_properties), std::move(form_required)));
    }
    JsonObject content{{"multipart/form-data", JsonObject{{"schema", detail::reference_schema(name)}}}};
    operation.emplace_back("requestBody", JsonObject{{"content", content}, {"required", true}});
  }

  JsonObject responses;
  JsonObject success{{"description", route.answer_spec.description}};
  // Three cases: a schema gives a full content entry, a media type alone gives an entry with an
  // empty object, and neither leaves out the content member, as suits an answer without a body.
  if (route.answer_spec.schema) {
    success.emplace_back("content", JsonObject{{route.answer_spec.media_type,
                                                JsonObject{{"schema", route.answer_spec.schema(registry)}}}});
  } else if (!route.answer_spec.media_type.empty()) {
    success.emplace_back("content", JsonObject{{route.answer_spec.media_type, JsonObject{}}});
  }
  responses.emplace_back(std::to_string(route.answer_spec.status), JsonValue(std::move(success)));
  if (validates) {
    responses.emplace_back(
        "422",
        JsonObject{{"description", "Validation Error"},
                   {"content",
                    JsonObject{{"application/json",
                                JsonObject{{"schema", detail::reference_schema("HTTPValidationError")}}}}}});
  }
  operation.emplace_back("responses", JsonValue(std::move(responses)));
  return operation;
}

}  // namespace

std::string describe_api(const std::vector<const Route*>& routes, std::string_view title,
                         std::string_view version) {
  SchemaRegistry registry;
  JsonObject paths;
  bool any_validation = false;
  for (const Route* route : routes) {
    // Kept apart from any_validation because describe_operation overwrites it for each route.
    bool validates = false;
    JsonObject operation = describe_operation(*route, registry, validates);
    any_validation = any_validation || validates;
    // Methods of one path share one path item, in declaration order.
    auto item =
        std::find_if(paths.begin(), paths.end(), [&](const JsonMember& m) { return m.first == route->path; });
    // The path item is copied out, extended and written back. With GET and then PUT on "/people",
    // the second round finds the item holding "get" and appends "put" to it.
    JsonObject methods = item == paths.end() ? JsonObject{} : item->second.as_object();
    methods.emplace_back(support::ascii_lower(route->method), JsonValue(std::move(operation)));
    if (item == paths.end()) {
      paths.emplace_back(route->path, JsonValue(std::move(methods)));
    } else {
      item->second = JsonValue(std::move(methods));
    }
  }
  // Registered only when some operation refers to them, so an API that validates nothing does not
  // list them.
  if (any_validation) {
    registry.set("HTTPValidationError", http_validation_error_component());
    registry.set("ValidationError", validation_error_component());
  }
  JsonObject components = registry.components();
  // The registry's order follows the routes; sorting by name keeps the section steady when routes
  // are reordered.
  std::stable_sort(components.begin(), components.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
  JsonObject document{{"openapi", "3.1.0"},
                      {"info", JsonObject{{"title", title}, {"version", version}}},
                      {"paths", JsonValue(std::move(paths))}};
  if (!components.empty()) {
    document.emplace_back("components", JsonObject{{"schemas", JsonValue(std::move(components))}});
  }
  return to_json(JsonValue(std::move(document)));
}

}  // namespace corvanthel::http
