/*
 * Gives handlers typed access to the values stored in a request context, picks the 413 error for
 * an oversized body and decodes query and form text. Lookups only read what the context's setters
 * stored before, and the pointers and references they return point into that context. parse_query
 * splits the raw text first and passes each name and value through percent_decode.
 */
#include "corvanthel/http/router.hpp"

#include <algorithm>
#include <stdexcept>

#include "corvanthel/support/text.hpp"
#include "corvanthel/support/url_encoding.hpp"

namespace corvanthel::http {

const char* location_name(ParameterIn in) {
  switch (in) {
    case ParameterIn::Path: return "path";
    case ParameterIn::Query: return "query";
    case ParameterIn::Header: return "header";
    case ParameterIn::Form:
    case ParameterIn::File: return "body";
  }
  return "query";
}

const JsonValue* RequestContext::parameter(std::string_view name) const {
  auto found = parameters_.find(name);
  // The pointer survives the adding of other parameters, as map nodes do not move; setting the
  // same name again changes the value behind it.
  return found == parameters_.end() ? nullptr : &found->second;
}

namespace {
const JsonValue& require(const RequestContext& context, std::string_view name) {
  const JsonValue* value = context.parameter(name);
  // A stored null throws like a missing entry, so handlers test optional values through
  // parameter() first.
  if (value == nullptr || value->is_null()) {
    throw std::logic_error("parameter not declared or absent: " + std::string(name));
  }
  return *value;
}
}  // namespace

const std::string& RequestContext::text(std::string_view name) const { return require(*this, name).as_string(); }
std::int64_t RequestContext::integer(std::string_view name) const { return require(*this, name).as_integer(); }
double RequestContext::number(std::string_view name) const {
  const JsonValue& value = require(*this, name);
  // A JSON integer is converted here, so 3 reads as 3.0.
  return value.is_integer() ? static_cast<double>(value.as_integer()) : value.as_number();
}
bool RequestContext::boolean(std::string_view name) const { return require(*this, name).as_boolean(); }

const UploadedFile* RequestContext::file(std::string_view name) const {
  for (const UploadedFile& file : files_) {
    // The first file of that field name wins; files() gives access to the others. A later add_file
    // may invalidate the pointer.
    if (file.field_name == name) return &file;
  }
  return nullptr;
}

void throw_body_too_large(const Route& route, std::uint64_t max_bytes) {
  std::uint64_t file_cap = 0;
  bool takes_files = route.body_limit.spool_to_file && !route.body_spec.present;
  const auto look = [&](const std::vector<Parameter>& parameters) {
    for (const Parameter& parameter : parameters) {
      if (parameter.in != ParameterIn::File) continue;
      takes_files = true;
      // A file parameter with cap 0 marks the route as taking files but leaves the maximum
      // unchanged.
      file_cap = std::max(file_cap, parameter.max_bytes);
    }
  };
  look(route.parameters);
  for (const Dependency& dependency : route.dependencies) look(dependency.parameters);
  if (takes_files) {
    // After limit_upload with 10 MiB and an allowance of 1 MiB, the body cap is 11 MiB but the
    // error states 10.
    const std::uint64_t stated = route.body_limit.stated_bytes > 0 ? route.body_limit.stated_bytes
                                 : file_cap > 0                    ? file_cap
                                                                   : max_bytes;
    throw UploadTooLargeError("body", stated);
  }
  // The division drops the fraction: 2621440 bytes is shown as 2.
  throw HttpError(413, "Requête trop volumineuse (maximum " + std::to_string(max_bytes / 1048576) + " Mo).");
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  // UTF-8 is checked after decoding because one character may span several escapes, as in
  // "%C3%A9".
  return support::sanitize_utf8(support::percent_decode_bytes(text, plus_is_space));
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t at = 0;
  while (at <= raw_query.size()) {
    std::size_t end = raw_query.find('&', at);
    if (end == std::string_view::npos) end = raw_query.size();
    const std::string_view field = raw_query.substr(at, end - at);
    if (!field.empty()) {
      // Only the first "=" separates, so "a=b=c" gives "a" and "b=c". Escaped separators are still
      // undecoded here and stay data: "a%26b=1" gives the name "a&b".
      const std::size_t equals = field.find('=');
      if (equals == std::string_view::npos) {
        fields.emplace_back(percent_decode(field, true), std::string());
      } else {
        fields.emplace_back(percent_decode(field.substr(0, equals), true),
                            percent_decode(field.substr(equals + 1), true));
      }
    }
    at = end + 1;
  }
  return fields;
}

}  // namespace corvanthel::http
