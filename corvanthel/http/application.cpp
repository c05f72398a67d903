#include "corvanthel/http/application.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "corvanthel/http/gzip.hpp"
#include "corvanthel/http/static_files.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::http {
namespace fs = std::filesystem;

namespace {

struct Segment {
  bool is_parameter = false;
  std::string text;  // literal text, or the parameter's name
};

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  path.remove_prefix(1);
  std::size_t at = 0;
  while (true) {
    const std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(at));
      break;
    }
    parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

std::vector<Segment> compile_template(std::string_view path) {
  std::vector<Segment> segments;
  for (std::string_view part : split_path(path)) {
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      segments.push_back(Segment{true, std::string(part.substr(1, part.size() - 2))});
    } else {
      segments.push_back(Segment{false, std::string(part)});
    }
  }
  return segments;
}

bool match_template(const std::vector<Segment>& segments, const std::vector<std::string_view>& parts,
                    std::vector<std::pair<std::string, std::string>>& values) {
  if (segments.size() != parts.size()) return false;
  values.clear();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].is_parameter) {
      if (parts[i].empty()) return false;
      values.emplace_back(segments[i].text, support::sanitize_utf8(parts[i]));
    } else if (segments[i].text != parts[i]) {
      return false;
    }
  }
  return true;
}

// Temporary files of one request's uploads, removed when the request is done.
class TemporaryFiles {
 public:
  TemporaryFiles() = default;
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;
  ~TemporaryFiles() {
    for (const fs::path& path : paths_) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
  // A new empty file, opened for writing; -1 on failure.
  int create(fs::path& path) {
    std::error_code error;
    fs::path directory = fs::temp_directory_path(error);
    if (error) directory = "/tmp";
    std::string pattern = (directory / "corvanthel-upload-XXXXXX").string();
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0) return -1;
    path = pattern;
    paths_.push_back(path);
    return descriptor;
  }

 private:
  std::vector<fs::path> paths_;
};

constexpr std::size_t UPLOAD_CHUNK_BYTES = 1u << 20;
constexpr std::size_t FORM_FIELD_MAXIMUM_BYTES = 1u << 20;

bool write_all(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(descriptor, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool is_json_media_type(std::string_view content_type) {
  const std::size_t semicolon = content_type.find(';');
  std::string type(content_type.substr(0, semicolon));
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

std::string title_of(std::string_view name) { return detail::field_title(name); }

}  // namespace

struct Application::Impl {
  struct Endpoint {
    bool is_mount = false;
    Route route;
    std::vector<Segment> segments;
    std::string prefix;
    fs::path root;
    StaticMountOptions options;
  };

  ApiDescription description;
  ApplicationLimits limits;
  std::vector<Endpoint> endpoints;
  std::vector<Middleware> middlewares;
  Next chain;
  HeaderList server_answer_headers;

  const Endpoint& find(const Request& request, std::vector<std::pair<std::string, std::string>>& values) const;

  Response serve_static(const Endpoint& mount, const Request& request, std::string_view relative) const;
  Response dispatch(const Endpoint& endpoint, const Request& request,
                    const std::vector<std::pair<std::string, std::string>>& path_values) const;
};

Application::Application(ApiDescription description, ApplicationLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->description = std::move(description);
  impl_->limits = limits;
  add_exception_handler<HttpError>([](const HttpError& error, const Request&) {
    Response response = Response::detail(error.status(), error.detail());
    for (const Header& header : error.headers()) response.set_header(header.first, header.second);
    return response;
  });
  add_exception_handler<RequestValidationError>([](const RequestValidationError& error, const Request&) {
    return Response::json_text(validation_issues_json(error.issues()), 422);
  });
  add_middleware(nullptr);  // builds the chain without any middleware
}

Application::~Application() = default;

void Application::insert_exception_handler(ExceptionHandler handler) {
  // Keep a derived type before its bases, so that the nearest kind answers.
  auto position = std::find_if(exception_handlers_.begin(), exception_handlers_.end(),
                               [&](const ExceptionHandler& existing) {
                                 return existing.catches_type_of(handler.probe);
                               });
  exception_handlers_.insert(position, std::move(handler));
}

void Application::include_router(const Router& router) {
  for (const Route& declared : router.routes()) {
    Impl::Endpoint endpoint;
    endpoint.route = declared;
    endpoint.route.path = router.prefix() + declared.path;
    std::vector<std::string> tags = router.tags();
    for (const std::string& tag : declared.tags) {
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    }
    endpoint.route.tags = std::move(tags);
    std::vector<Dependency> dependencies = router.dependencies();
    for (const Dependency& own : declared.dependencies) dependencies.push_back(own);
    endpoint.route.dependencies = std::move(dependencies);
    endpoint.segments = compile_template(endpoint.route.path);
    impl_->endpoints.push_back(std::move(endpoint));
  }
}

Route& Application::add_route(Route route) {
  Impl::Endpoint endpoint;
  endpoint.segments = compile_template(route.path);
  endpoint.route = std::move(route);
  impl_->endpoints.push_back(std::move(endpoint));
  return impl_->endpoints.back().route;
}

void Application::mount_static(std::string prefix, const fs::path& directory, StaticMountOptions options) {
  std::error_code error;
  if (!fs::is_directory(directory, error)) {
    throw std::invalid_argument("Directory '" + directory.string() + "' does not exist");
  }
  Impl::Endpoint endpoint;
  endpoint.is_mount = true;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  endpoint.prefix = std::move(prefix);
  endpoint.root = fs::canonical(directory);
  endpoint.options = std::move(options);
  impl_->endpoints.push_back(std::move(endpoint));
}

void Application::add_middleware(Middleware middleware) {
  if (middleware) impl_->middlewares.push_back(std::move(middleware));
  // Rebuild the chain: gzip around the exception layer, then every
  // middleware, the last added outermost.
  Next chain = [this](const Request& request) { return compress(request, translate_exceptions(request)); };
  for (const Middleware& layer : impl_->middlewares) {
    chain = [layer, inner = std::move(chain)](const Request& request) { return layer(request, inner); };
  }
  impl_->chain = std::move(chain);
}

Response Application::handle(const Request& request) const noexcept {
  try {
    Response response = impl_->chain(request);
    apply_range(request, response);
    return response;
  } catch (...) {
    // The reason stays in the server: the client gets the bare status text.
    try {
      return Response::text("Internal Server Error", 500);
    } catch (...) {
      return Response(500);
    }
  }
}

Response Application::translate_exceptions(const Request& request) const {
  try {
    return route(request);
  } catch (...) {
    return answer_exception(std::current_exception(), request);
  }
}

Response Application::answer_exception(const std::exception_ptr& error, const Request& request) const {
  for (const ExceptionHandler& handler : exception_handlers_) {
    if (std::optional<Response> answer = handler.handle(error, request)) return std::move(*answer);
  }
  std::rethrow_exception(error);
}

Response Application::compress(const Request& request, Response response) const {
  if (response.has_file()) return response;
  if (response.body().size() < impl_->limits.gzip_minimum_size) return response;
  if (response.header("content-encoding") != nullptr) return response;
  const std::string* accepted = request.header("accept-encoding");
  if (accepted == nullptr || accepted->find("gzip") == std::string::npos) return response;
  if (const std::string* type = response.header("content-type")) {
    if (is_compressed_media_type(*type)) return response;
  }
  std::optional<std::string> packed = gzip_compress(response.body(), impl_->limits.gzip_level);
  if (!packed) return response;
  response.body() = std::move(*packed);
  response.set_header("content-encoding", "gzip");
  if (const std::string* vary = response.header("vary")) {
    if (vary->find("Accept-Encoding") == std::string::npos) {
      response.set_header("vary", *vary + ", Accept-Encoding");
    }
  } else {
    response.add_header("vary", "Accept-Encoding");
  }
  return response;
}

const Application::Impl::Endpoint& Application::Impl::find(
    const Request& request, std::vector<std::pair<std::string, std::string>>& values) const {
  // HEAD is answered by the GET routes; the server leaves the body out.
  static const std::string get = "GET";
  const std::string& method = request.method == "HEAD" ? get : request.method;
  const std::vector<std::string_view> parts = split_path(request.path);
  std::vector<std::string> allowed;
  for (const Endpoint& endpoint : endpoints) {
    if (endpoint.is_mount) {
      const std::string& prefix = endpoint.prefix;
      if (request.path.size() > prefix.size() && request.path.compare(0, prefix.size(), prefix) == 0 &&
          request.path[prefix.size()] == '/') {
        if (request.method != "GET" && request.method != "HEAD") {
          throw HttpError(405, "Method Not Allowed", {{"allow", "GET, HEAD"}});
        }
        return endpoint;
      }
      continue;
    }
    if (!match_template(endpoint.segments, parts, values)) continue;
    if (endpoint.route.method == method) return endpoint;
    // Allow lists every method this path answers, not only the first route's.
    if (std::find(allowed.begin(), allowed.end(), endpoint.route.method) == allowed.end()) {
      allowed.push_back(endpoint.route.method);
      if (endpoint.route.method == "GET") allowed.push_back("HEAD");
    }
  }
  if (!allowed.empty()) {
    std::string allow;
    for (const std::string& name : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += name;
    }
    throw HttpError(405, "Method Not Allowed", {{"allow", allow}});
  }
  throw HttpError(404, "Not Found");
}

Response Application::route(const Request& request) const {
  std::vector<std::pair<std::string, std::string>> values;
  const Impl::Endpoint& endpoint = impl_->find(request, values);
  if (endpoint.is_mount) {
    return impl_->serve_static(endpoint, request, std::string_view(request.path).substr(endpoint.prefix.size() + 1));
  }
  return impl_->dispatch(endpoint, request, values);
}

Application::HeadAnswer Application::answer_head(const Request& head, std::uint64_t declared_length,
                                                 std::uint64_t server_limit,
                                                 std::optional<Response> refusal) const noexcept {
  HeadAnswer result;
  bool admitted = false;
  try {
    // The middlewares around, and in place of the route the server's own
    // refusal or the route's limit for its body.
    Next chain = [&](const Request& request) -> Response {
      if (refusal) return std::move(*refusal);
      try {
        std::vector<std::pair<std::string, std::string>> values;
        const Impl::Endpoint& endpoint = impl_->find(request, values);
        const BodyLimit limit = endpoint.is_mount ? BodyLimit{} : endpoint.route.body_limit;
        result.max_body_bytes = limit.max_bytes > 0 ? limit.max_bytes : server_limit;
        result.spool_body = limit.spool_to_file;
        if (declared_length > result.max_body_bytes) throw UploadTooLargeError("body", result.max_body_bytes);
        admitted = true;
        return Response(100);
      } catch (...) {
        return answer_exception(std::current_exception(), request);
      }
    };
    for (const Middleware& layer : impl_->middlewares) {
      chain = [&layer, inner = std::move(chain)](const Request& request) { return layer(request, inner); };
    }
    Response answer = chain(head);
    if (!admitted) result.answer = std::move(answer);
  } catch (...) {
    try {
      result.answer = Response::text("Internal Server Error", 500);
    } catch (...) {
      result.answer = Response(500);
    }
  }
  return result;
}

void Application::set_server_answer_headers(HeaderList headers) { impl_->server_answer_headers = std::move(headers); }

const HeaderList& Application::server_answer_headers() const { return impl_->server_answer_headers; }

Response Application::Impl::serve_static(const Endpoint& mount, const Request& request,
                                         std::string_view relative) const {
  const std::optional<fs::path> found = resolve_inside(mount.root, relative);
  if (!found) throw HttpError(404, "Not Found");
  struct stat info {};
  if (::stat(found->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) throw HttpError(404, "Not Found");
  const std::int64_t modified_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  const std::string tag = entity_tag(modified_ns, static_cast<std::uint64_t>(info.st_size));
  const std::string modified = http_date(info.st_mtim.tv_sec);

  bool not_modified = false;
  if (const std::string* none_match = request.header("if-none-match")) {
    not_modified = if_none_match_matches(*none_match, tag);
  } else if (const std::string* since = request.header("if-modified-since")) {
    const std::optional<std::time_t> when = parse_http_date(*since);
    not_modified = when && *when >= info.st_mtim.tv_sec;
  }
  Response response = not_modified ? Response::empty(304) : Response::file(*found, media_type_for(*found));
  response.set_header("etag", tag);
  response.set_header("last-modified", modified);
  if (!not_modified) response.set_header("accept-ranges", "bytes");
  if (mount.options.cache_control) response.set_header("cache-control", *mount.options.cache_control);
  return response;
}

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
      const std::vector<std::string_view> names(parameter.options.literals.begin(), parameter.options.literals.end());
      std::size_t index = 0;
      if (!detail::read_enum_text(input, names, index, context)) return false;
      out = JsonValue(parameter.options.literals[index]);
      return true;
    }
  }
  return false;
}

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

struct RequestValues {
  const Request& request;
  const std::vector<std::pair<std::string, std::string>>& path_values;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> form;
  std::vector<UploadedFile> files;

  std::optional<std::string> raw(const Parameter& parameter) const {
    const std::string& name = parameter.wire_name();
    const auto last_of = [&](const std::vector<std::pair<std::string, std::string>>& fields)
        -> std::optional<std::string> {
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
        return last_of(form);
      case ParameterIn::File:
        return std::nullopt;
    }
    return std::nullopt;
  }
};

// Reads every parameter of a list into the context; false when any is faulty.
bool read_parameters(const std::vector<Parameter>& parameters, const RequestValues& values,
                     RequestContext& context, ValidationIssues& issues) {
  bool ok = true;
  for (const Parameter& parameter : parameters) {
    Location loc{std::string(location_name(parameter.in)), parameter.wire_name()};
    if (parameter.in == ParameterIn::File) {
      const UploadedFile* found = nullptr;
      for (const UploadedFile& file : values.files) {
        if (file.field_name == parameter.wire_name()) found = &file;
      }
      if (found == nullptr && parameter.options.required) {
        issues.push_back(ValidationIssue{"missing", loc, "Field required", JsonValue()});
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

bool has_form_parameters(const Route& route) {
  const auto is_form = [](const Parameter& p) { return p.in == ParameterIn::Form || p.in == ParameterIn::File; };
  if (std::any_of(route.parameters.begin(), route.parameters.end(), is_form)) return true;
  for (const Dependency& dependency : route.dependencies) {
    if (std::any_of(dependency.parameters.begin(), dependency.parameters.end(), is_form)) return true;
  }
  return false;
}

const Parameter* find_file_parameter(const Route& route, std::string_view name) {
  for (const Parameter& parameter : route.parameters) {
    if (parameter.in == ParameterIn::File && parameter.wire_name() == name) return &parameter;
  }
  // A dependency's file parameter is read like the route's own.
  for (const Dependency& dependency : route.dependencies) {
    for (const Parameter& parameter : dependency.parameters) {
      if (parameter.in == ParameterIn::File && parameter.wire_name() == name) return &parameter;
    }
  }
  return nullptr;
}

// Streams the parts of a multipart body: plain fields into memory (bounded),
// declared files into temporary files in chunks, undeclared files nowhere.
void read_multipart(const Request& request, const Route& route, RequestValues& values,
                    TemporaryFiles& temporary) {
  if (!request.multipart) return;
  struct Current {
    bool is_file = false;
    const Parameter* parameter = nullptr;
    std::string name;
    std::string text;
    UploadedFile file;
    int descriptor = -1;
    std::string buffer;
    bool exceeded = false;
  } current;
  const Parameter* exceeded = nullptr;
  bool field_too_large = false;
  bool failed = false;
  const auto finish_part = [&]() {
    if (current.is_file) {
      if (current.descriptor >= 0) {
        if (!current.buffer.empty() && !write_all(current.descriptor, current.buffer.data(), current.buffer.size())) {
          failed = true;
        }
        ::close(current.descriptor);
        current.descriptor = -1;
        if (current.exceeded && exceeded == nullptr) exceeded = current.parameter;
        if (!current.exceeded) values.files.push_back(current.file);
      }
    } else if (!current.name.empty() || !current.text.empty()) {
      if (current.exceeded) {
        field_too_large = true;
      } else {
        values.form.emplace_back(current.name, current.text);
      }
    }
    current = Current{};
  };
  bool started = false;
  const bool complete = request.multipart(
      [&](const MultipartPartHead& head) {
        if (started) finish_part();
        started = true;
        current.name = head.name;
        // A part is a file when it names one; a typed part without a file
        // name is a file only for a declared file parameter (an empty file
        // input sends no name), and otherwise a plain field.
        current.is_file = !head.filename.empty() ||
                          (!head.content_type.empty() && find_file_parameter(route, head.name) != nullptr);
        if (current.is_file) {
          current.parameter = find_file_parameter(route, head.name);
          if (current.parameter != nullptr) {
            current.file.field_name = head.name;
            current.file.filename = head.filename;
            current.file.content_type = head.content_type;
            current.descriptor = temporary.create(current.file.path);
            if (current.descriptor < 0) failed = true;
          }
        }
        return !failed;
      },
      [&](const char* data, std::size_t size) {
        if (current.is_file) {
          if (current.descriptor < 0 || current.exceeded) return true;  // drained, not kept
          const std::uint64_t cap = current.parameter->max_bytes;
          if (cap > 0 && current.file.size + size > cap) {
            current.exceeded = true;
            return true;
          }
          current.file.size += size;
          current.buffer.append(data, size);
          if (current.buffer.size() >= UPLOAD_CHUNK_BYTES) {
            if (!write_all(current.descriptor, current.buffer.data(), current.buffer.size())) {
              failed = true;
              return false;
            }
            current.buffer.clear();
          }
          return true;
        }
        if (current.text.size() + size > FORM_FIELD_MAXIMUM_BYTES) {
          current.exceeded = true;
          return true;
        }
        current.text.append(data, size);
        return true;
      });
  if (started) finish_part();
  if (exceeded != nullptr) throw UploadTooLargeError(exceeded->name, exceeded->max_bytes);
  if (failed) throw std::runtime_error("upload could not be stored");
  // A field sent but too large to keep is a faulty body, not a missing field.
  if (field_too_large) throw HttpError(400, "There was an error parsing the body");
  if (!complete) throw HttpError(400, "Bad Request");
}

}  // namespace

Response Application::Impl::dispatch(const Endpoint& endpoint, const Request& request,
                                     const std::vector<std::pair<std::string, std::string>>& path_values) const {
  const Route& route = endpoint.route;
  RequestContext context(request);
  RequestValues values{request, path_values, parse_query(request.raw_query), {}, {}};
  TemporaryFiles temporary;

  // 1. The body is read first: one that is not JSON ends the request at once.
  std::optional<JsonValue> body;
  bool body_missing = false;
  if (route.body_spec.present) {
    if (request.body.empty()) {
      body_missing = true;
    } else {
      const std::string* type = request.header("content-type");
      if (type != nullptr && !is_json_media_type(*type)) {
        body = JsonValue(support::sanitize_utf8(request.body));
      } else {
        JsonParseError error;
        body = parse_json(request.body, &error);
        if (!body) {
          throw RequestValidationError({ValidationIssue{
              "json_invalid", {std::string("body"), static_cast<std::int64_t>(error.position)},
              "JSON decode error", JsonValue(JsonObject{})}});
        }
      }
    }
  }
  if (has_form_parameters(route)) {
    if (request.is_multipart) {
      read_multipart(request, route, values, temporary);
    } else if (const std::string* type = request.header("content-type");
               type != nullptr && type->starts_with("application/x-www-form-urlencoded")) {
      values.form = parse_query(request.body);
    }
  }
  for (const UploadedFile& file : values.files) context.add_file(file);

  // 2. Dependencies, in order; one with faulty parameters is not run.
  ValidationIssues issues;
  for (const Dependency& dependency : route.dependencies) {
    ValidationIssues own;
    if (read_parameters(dependency.parameters, values, context, own)) {
      if (dependency.resolve) dependency.resolve(context);
    } else {
      issues.insert(issues.end(), own.begin(), own.end());
    }
  }

  // 3. The route's own parameters and body, every issue together.
  read_parameters(route.parameters, values, context, issues);
  if (route.body_spec.present) {
    if (body_missing || body->is_null()) {
      // A JSON null body counts as no body, as the reference framework reads it.
      issues.push_back(ValidationIssue{"missing", {std::string("body")}, "Field required", JsonValue()});
    } else {
      std::any record = route.body_spec.read(*body, issues);
      if (record.has_value()) context.set_body(std::move(record));
    }
  }
  if (!issues.empty()) throw RequestValidationError(std::move(issues));
  return route.handler(context);
}

}  // namespace corvanthel::http

// ---- API description ---------------------------------------------------------

namespace corvanthel::http {
namespace {

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string operation_id(const Route& route) {
  std::string id;
  for (char c : route.name + route.path) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    id += word ? c : '_';
  }
  return id + "_" + lower(route.method);
}

JsonValue parameter_schema(const Parameter& parameter) {
  JsonValue base;
  switch (parameter.type) {
    case ParameterType::Text:
    case ParameterType::Enumeration: base = detail::text_schema(parameter.options); break;
    case ParameterType::Integer: base = detail::integer_schema(parameter.options); break;
    case ParameterType::Number: base = detail::number_schema(parameter.options); break;
    case ParameterType::Boolean: base = detail::boolean_schema(); break;
  }
  JsonObject schema = base.as_object();
  if (!parameter.options.required) schema.emplace_back("default", parameter.default_value);
  schema.emplace_back("title", title_of(parameter.wire_name()));
  if (!parameter.options.description.empty()) schema.emplace_back("description", parameter.options.description);
  return schema;
}

JsonValue validation_error_component() {
  return *parse_json(
      R"({"properties":{"loc":{"items":{"anyOf":[{"type":"string"},{"type":"integer"}]},"type":"array",)"
      R"("title":"Location"},"msg":{"type":"string","title":"Message"},"type":{"type":"string",)"
      R"("title":"Error Type"},"input":{"title":"Input"}},"type":"object","required":["loc","msg","type"],)"
      R"("title":"ValidationError"})");
}

JsonValue http_validation_error_component() {
  return *parse_json(
      R"({"properties":{"detail":{"items":{"$ref":"#/components/schemas/ValidationError"},"type":"array",)"
      R"("title":"Detail"}},"type":"object","title":"HTTPValidationError"})");
}

}  // namespace

std::string Application::openapi_json() const {
  SchemaRegistry registry;
  JsonObject paths;
  bool any_validation = false;
  for (const Impl::Endpoint& endpoint : impl_->endpoints) {
    if (endpoint.is_mount || !endpoint.route.include_in_schema) continue;
    const Route& route = endpoint.route;
    JsonObject operation;
    if (!route.tags.empty()) operation.emplace_back("tags", JsonArray(route.tags.begin(), route.tags.end()));
    operation.emplace_back("summary", title_of(route.name));
    if (!route.description.empty()) operation.emplace_back("description", route.description);
    operation.emplace_back("operationId", operation_id(route));

    JsonArray parameters;
    JsonObject form_properties;
    JsonArray form_required;
    const auto describe = [&](const Parameter& parameter) {
      if (parameter.in == ParameterIn::Form || parameter.in == ParameterIn::File) {
        JsonObject schema;
        if (parameter.in == ParameterIn::File) {
          schema = JsonObject{{"type", "string"}, {"format", "binary"}};
        } else {
          schema = detail::text_schema(parameter.options).as_object();
        }
        schema.emplace_back("title", title_of(parameter.wire_name()));
        form_properties.emplace_back(parameter.wire_name(), JsonValue(std::move(schema)));
        if (parameter.options.required) form_required.emplace_back(parameter.wire_name());
        return;
      }
      JsonObject entry{{"name", parameter.wire_name()},
                       {"in", location_name(parameter.in)},
                       {"required", parameter.in == ParameterIn::Path || parameter.options.required},
                       {"schema", parameter_schema(parameter)}};
      if (!parameter.options.description.empty()) entry.emplace_back("description", parameter.options.description);
      parameters.emplace_back(std::move(entry));
    };
    bool validates = route.body_spec.present;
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
    if (route.body_spec.present) {
      JsonObject content{{"application/json", JsonObject{{"schema", route.body_spec.schema(registry)}}}};
      operation.emplace_back("requestBody", JsonObject{{"content", content}, {"required", true}});
    } else if (!form_properties.empty()) {
      const std::string name = "Body_" + operation_id(route);
      if (registry.reserve(name)) {
        registry.set(name, detail::record_component(name, "", std::move(form_properties), std::move(form_required)));
      }
      JsonObject content{{"multipart/form-data", JsonObject{{"schema", detail::reference_schema(name)}}}};
      operation.emplace_back("requestBody", JsonObject{{"content", content}, {"required", true}});
    }

    JsonObject responses;
    JsonObject success{{"description", route.answer_spec.description}};
    if (route.answer_spec.schema) {
      success.emplace_back("content", JsonObject{{route.answer_spec.media_type,
                                                  JsonObject{{"schema", route.answer_spec.schema(registry)}}}});
    } else if (!route.answer_spec.media_type.empty()) {
      success.emplace_back("content", JsonObject{{route.answer_spec.media_type, JsonObject{}}});
    }
    responses.emplace_back(std::to_string(route.answer_spec.status), JsonValue(std::move(success)));
    if (validates) {
      any_validation = true;
      responses.emplace_back(
          "422", JsonObject{{"description", "Validation Error"},
                            {"content", JsonObject{{"application/json",
                                                    JsonObject{{"schema", detail::reference_schema(
                                                                              "HTTPValidationError")}}}}}});
    }
    operation.emplace_back("responses", JsonValue(std::move(responses)));

    // Methods of one path share one path item, in declaration order.
    auto item = std::find_if(paths.begin(), paths.end(), [&](const JsonMember& m) { return m.first == route.path; });
    JsonObject methods = item == paths.end() ? JsonObject{} : item->second.as_object();
    methods.emplace_back(lower(route.method), JsonValue(std::move(operation)));
    if (item == paths.end()) {
      paths.emplace_back(route.path, JsonValue(std::move(methods)));
    } else {
      item->second = JsonValue(std::move(methods));
    }
  }
  if (any_validation) {
    registry.set("HTTPValidationError", http_validation_error_component());
    registry.set("ValidationError", validation_error_component());
  }
  JsonObject components = registry.components();
  std::stable_sort(components.begin(), components.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
  JsonObject document{{"openapi", "3.1.0"},
                      {"info", JsonObject{{"title", impl_->description.title},
                                          {"version", impl_->description.version}}},
                      {"paths", JsonValue(std::move(paths))}};
  if (!components.empty()) {
    document.emplace_back("components", JsonObject{{"schemas", JsonValue(std::move(components))}});
  }
  return to_json(JsonValue(std::move(document)));
}

namespace {

std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string missing_viewer_page(const std::string& title, std::string_view viewer, const std::string& openapi) {
  return "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\"><title>" + escape_html(title) +
         "</title></head><body><p>La visionneuse " + std::string(viewer) +
         " n'est pas installée ; la description de l'API reste disponible sur <a href=\"" + escape_html(openapi) +
         "\">" + escape_html(openapi) + "</a>.</p></body></html>\n";
}

}  // namespace

fs::path installed_viewers_directory() {
  return fs::path(CORVANTHEL_SOURCE_DIR) / "corvanthel" / "http" / "viewers" / "node_modules";
}

void Application::enable_api_description() {
  const ApiDescription& description = impl_->description;
  const std::string openapi = description.openapi_path;
  add_route(Route{.method = "GET",
                  .path = openapi,
                  .name = "openapi",
                  .handler = [this](RequestContext&) { return Response::json_text(openapi_json()); },
                  .include_in_schema = false});

  std::error_code error;
  // Swagger UI: its own bundle and style from the pinned copy, and a small
  // start script of ours (no inline script, no outside origin).
  const bool has_swagger = !description.swagger_ui_directory.empty() &&
                           fs::exists(description.swagger_ui_directory / "swagger-ui-bundle.js", error);
  const std::string docs = description.docs_path;
  const std::string title = description.title;
  add_route(Route{.method = "GET",
                  .path = docs,
                  .name = "swagger_ui_html",
                  .handler =
                      [docs, openapi, title, has_swagger](RequestContext&) {
                        if (!has_swagger) return Response::html(missing_viewer_page(title, "Swagger UI", openapi));
                        return Response::html(
                            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + escape_html(title) +
                            " - Swagger UI</title><link rel=\"stylesheet\" href=\"" + escape_html(docs) +
                            "/swagger-ui.css\"></head><body><div id=\"swagger-ui\" data-url=\"" +
                            escape_html(openapi) + "\"></div><script src=\"" + escape_html(docs) +
                            "/swagger-ui-bundle.js\"></script><script src=\"" + escape_html(docs) +
                            "/start.js\"></script></body></html>\n");
                      },
                  .include_in_schema = false});
  add_route(Route{.method = "GET",
                  .path = docs + "/start.js",
                  .name = "swagger_ui_start",
                  .handler =
                      [](RequestContext&) {
                        Response response(200);
                        response.set_body(
                            "window.addEventListener('load', function () {\n"
                            "  var node = document.getElementById('swagger-ui');\n"
                            "  window.ui = SwaggerUIBundle({url: node.getAttribute('data-url'), dom_id: "
                            "'#swagger-ui', deepLinking: true, validatorUrl: null});\n"
                            "});\n",
                            "text/javascript; charset=utf-8");
                        return response;
                      },
                  .include_in_schema = false});
  if (has_swagger) mount_static(docs, description.swagger_ui_directory, StaticMountOptions{"swagger-ui", {}});

  const bool has_redoc = !description.redoc_directory.empty() &&
                         fs::exists(description.redoc_directory / "redoc.standalone.js", error);
  const std::string redoc = description.redoc_path;
  add_route(Route{.method = "GET",
                  .path = redoc,
                  .name = "redoc_html",
                  .handler =
                      [redoc, openapi, title, has_redoc](RequestContext&) {
                        if (!has_redoc) return Response::html(missing_viewer_page(title, "ReDoc", openapi));
                        return Response::html("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
                                              escape_html(title) + " - ReDoc</title></head><body><redoc spec-url=\"" +
                                              escape_html(openapi) + "\"></redoc><script src=\"" +
                                              escape_html(redoc) + "/redoc.standalone.js\"></script></body></html>\n");
                      },
                  .include_in_schema = false});
  if (has_redoc) mount_static(redoc, description.redoc_directory, StaticMountOptions{"redoc", {}});
}

}  // namespace corvanthel::http
