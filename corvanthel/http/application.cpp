/*
 * Keeps routes and static mounts in one table and answers requests from it in two passes.
 * answer_head() sees the head alone and settles whether the body may be read, up to what size and
 * whether it is spooled; handle() then takes the whole request through the full chain. Both find
 * the endpoint with find() and turn its errors into answers with answer_exception(), so a refusal
 * comes out alike in either pass. The configuring methods change the table, the handlers and the
 * chain without a lock, so they must be done before requests arrive.
 */
#include "corvanthel/http/application.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "corvanthel/http/api_description.hpp"
#include "corvanthel/http/dispatch.hpp"
#include "corvanthel/http/documentation_pages.hpp"
#include "corvanthel/http/gzip.hpp"
#include "corvanthel/http/path_template.hpp"
#include "corvanthel/http/static_files.hpp"

namespace corvanthel::http {
namespace fs = std::filesystem;

struct Application::Impl {
  // One row of the table. is_mount tells which fields count: prefix, root and options for a mount,
  // route and path for a route.
  struct Endpoint {
    bool is_mount = false;
    Route route;
    PathTemplate path;
    std::string prefix;
    fs::path root;
    StaticMountOptions options;
  };

  ApiDescription description;
  ApplicationLimits limits;
  std::vector<Endpoint> endpoints;
  std::vector<Middleware> middlewares;
  // The layers from the middlewares inwards, composed in advance by add_middleware(). It holds the
  // Application's address, which stays valid because the class cannot be copied.
  Next chain;
  HeaderList server_answer_headers;

  // The endpoint that takes the request (its path values in `values`);
  // HttpError 404, or 405 with Allow, when none does.
  const Endpoint& find(const Request& request, PathValues& values) const;
};

Application::Application(ApiDescription description, ApplicationLimits limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->description = std::move(description);
  impl_->limits = limits;
  // The built-in handlers go through the same registration as later ones, so a handler added
  // afterwards for the same type is placed ahead of them and takes over.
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
  auto position =
      std::find_if(exception_handlers_.begin(), exception_handlers_.end(),
                   [&](const ExceptionHandler& existing) { return existing.catches_type_of(handler.probe); });
  // The probe is a typed null pointer, thrown to see whether an existing handler's type is the
  // same or a base. A handler for a type derived from HttpError thus lands before the HttpError
  // one; if nothing catches the probe, the new handler goes last.
  exception_handlers_.insert(position, std::move(handler));
}

void Application::include_router(const Router& router) {
  // Each route is copied with the router's settings merged in, so changes made to the router
  // afterwards do not reach the application.
  for (const Route& declared : router.routes()) {
    Impl::Endpoint endpoint;
    endpoint.route = declared;
    endpoint.route.path = router.prefix() + declared.path;
    std::vector<std::string> tags = router.tags();
    // Router tags come first and repeats are dropped: router tags "people" with route tags
    // "people", "export" give "people", "export".
    for (const std::string& tag : declared.tags) {
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    }
    endpoint.route.tags = std::move(tags);
    std::vector<Dependency> dependencies = router.dependencies();
    for (const Dependency& own : declared.dependencies) dependencies.push_back(own);
    endpoint.route.dependencies = std::move(dependencies);
    // Built from the joined path, so that matching takes the router's prefix into account.
    endpoint.path = PathTemplate(endpoint.route.path);
    impl_->endpoints.push_back(std::move(endpoint));
  }
}

// The reference points into the endpoint vector and is good only until the next route, router or
// mount is added. The path template is already built by then, so changing the route's path through
// the reference does not change what it matches.
Route& Application::add_route(Route route) {
  Impl::Endpoint endpoint;
  endpoint.path = PathTemplate(route.path);
  endpoint.route = std::move(route);
  impl_->endpoints.push_back(std::move(endpoint));
  return impl_->endpoints.back().route;
}

void Application::mount_static(std::string prefix, const fs::path& directory, StaticMountOptions options) {
  std::error_code error;
  // The error_code form makes a path that cannot be examined count as no directory, giving the
  // same exception as a missing one.
  if (!fs::is_directory(directory, error)) {
    throw std::invalid_argument("Directory '" + directory.string() + "' does not exist");
  }
  Impl::Endpoint endpoint;
  endpoint.is_mount = true;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // Stored without trailing slashes, "/static/" becoming "/static", because find() expects the
  // separating slash right after the prefix.
  endpoint.prefix = std::move(prefix);
  // Absolute and free of symbolic links, resolved once at mounting, so later changes of the
  // working directory do not matter.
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
    // Each closure owns copies of its middleware and of everything inside it, so the finished
    // chain does not depend on the middlewares vector. After adding A and then B, a request
    // crosses B, A, gzip and the exception layer.
    chain = [layer, inner = std::move(chain)](const Request& request) { return layer(request, inner); };
  }
  impl_->chain = std::move(chain);
}

Response Application::handle(const Request& request) const noexcept {
  try {
    Response response = impl_->chain(request);
    // Applied last, on the answer as the middlewares and gzip left it, so a range refers to the
    // bytes that would be sent.
    apply_range(request, response);
    return response;
  } catch (...) {
    // The reason stays in the server: the client gets the bare status text.
    try {
      return Response::text("Internal Server Error", 500);
    } catch (...) {
      // Building the text answer can itself throw, for instance when memory is short. The bare
      // status is the last resort, since an exception leaving this noexcept method would end the
      // process.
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
  // Each handler rethrows the error and catches only its own type, so the first one returning a
  // value has the nearest type. If a handler throws while answering, the others are not tried and
  // that exception goes on outwards.
  for (const ExceptionHandler& handler : exception_handlers_) {
    if (std::optional<Response> answer = handler.handle(error, request)) return std::move(*answer);
  }
  std::rethrow_exception(error);
}

// Returns the answer untouched unless every condition for packing holds. The cheap tests come
// first and the compression itself last.
Response Application::compress(const Request& request, Response response) const {
  if (response.has_file()) return response;
  // The minimum is inclusive: with the default of 1000, a body of 999 bytes is left alone and one
  // of 1000 is packed.
  if (response.body().size() < impl_->limits.gzip_minimum_size) return response;
  if (response.header("content-encoding") != nullptr) return response;
  const std::string* accepted = request.header("accept-encoding");
  if (accepted == nullptr || !accepts_gzip(*accepted)) return response;
  if (const std::string* type = response.header("content-type")) {
    if (is_compressed_media_type(*type)) return response;
  }
  std::optional<std::string> packed = gzip_compress(response.body(), impl_->limits.gzip_level);
  if (!packed) return response;
  response.body() = std::move(*packed);
  response.set_header("content-encoding", "gzip");
  if (const std::string* vary = response.header("vary")) {
    // A cache must keep packed and plain answers apart, so the request header that decided is
    // named. An existing "Origin" becomes "Origin, Accept-Encoding".
    if (vary->find("Accept-Encoding") == std::string::npos) {
      response.set_header("vary", *vary + ", Accept-Encoding");
    }
  } else {
    response.add_header("vary", "Accept-Encoding");
  }
  return response;
}

const Application::Impl::Endpoint& Application::Impl::find(const Request& request, PathValues& values) const {
  // HEAD is answered by the GET routes; the server leaves the body out.
  static const std::string get = "GET";
  const std::string& method = request.method == "HEAD" ? get : request.method;
  const std::vector<std::string_view> parts = split_path(request.path);
  std::vector<std::string> allowed;
  for (const Endpoint& endpoint : endpoints) {
    if (endpoint.is_mount) {
      const std::string& prefix = endpoint.prefix;
      // A mount takes only paths below its prefix: with "/static", "/static/app.js" matches while
      // "/static" and "/statics/app.js" do not. The method is not looked at here; the file server
      // judges it.
      if (request.path.size() > prefix.size() && request.path.compare(0, prefix.size(), prefix) == 0 &&
          request.path[prefix.size()] == '/') {
        return endpoint;
      }
      continue;
    }
    if (!endpoint.path.match(parts, values)) continue;
    // On a wrong method the search goes on, since a later route or mount may still take the
    // request.
    if (endpoint.route.method == method) return endpoint;
    // Allow lists every method this path answers, not only the first route's.
    if (std::find(allowed.begin(), allowed.end(), endpoint.route.method) == allowed.end()) {
      allowed.push_back(endpoint.route.method);
      if (endpoint.route.method == "GET") allowed.push_back("HEAD");
    }
  }
  // With GET and PUT routes on one path, a DELETE is answered 405 with Allow "GET, HEAD, PUT".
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
  PathValues values;
  const Impl::Endpoint& endpoint = impl_->find(request, values);
  if (endpoint.is_mount) {
    // The extra one skips the slash that find() has checked: "/static/css/site.css" under
    // "/static" becomes "css/site.css".
    return serve_static_file(endpoint.root, endpoint.options, request,
                             std::string_view(request.path).substr(endpoint.prefix.size() + 1));
  }
  return dispatch(endpoint.route, request, values);
}

Application::HeadAnswer Application::answer_head(const Request& head, std::uint64_t declared_length,
                                                 std::uint64_t server_limit,
                                                 std::optional<Response> refusal) const noexcept {
  HeadAnswer result;
  // Tells a request that may go on from one that was answered. It stays false when a middleware
  // answers without calling the next layer, and that answer is then final.
  bool admitted = false;
  try {
    // The middlewares around, and in place of the route the server's own
    // refusal or the route's limit for its body.
    Next chain = [&](const Request& request) -> Response {
      // The refusal is moved out, so it can be given only once.
      if (refusal) return std::move(*refusal);
      try {
        PathValues values;
        const Impl::Endpoint& endpoint = impl_->find(request, values);
        // A static mount takes no body: its own refusal of other methods answers.
        if (endpoint.is_mount && request.method != "GET" && request.method != "HEAD") {
          return serve_static_file(endpoint.root, endpoint.options, request, {});
        }
        const BodyLimit limit = endpoint.is_mount ? BodyLimit{} : endpoint.route.body_limit;
        // A route limit of 0 means it has none of its own, and the server's applies.
        result.max_body_bytes = limit.max_bytes > 0 ? limit.max_bytes : server_limit;
        result.spool_body = limit.spool_to_file;
        // What the path names is looked up before the size is judged: an
        // upload for nobody is answered 404 whatever it weighs.
        if (!endpoint.is_mount) resolve_from_head(endpoint.route, request, values);
        // A body of exactly the limit is admitted.
        if (declared_length > result.max_body_bytes) {
          if (endpoint.is_mount) throw_body_too_large(Route{}, result.max_body_bytes);
          throw_body_too_large(endpoint.route, result.max_body_bytes);
        }
        // Points into the endpoint vector, so adding endpoints while the caller holds it would
        // leave it dangling.
        if (!endpoint.is_mount) result.route = &endpoint.route;
        admitted = true;
        // A placeholder that lets the middlewares finish normally. It is dropped below because
        // admitted is set.
        return Response(100);
      } catch (...) {
        return answer_exception(std::current_exception(), request);
      }
    };
    for (const Middleware& layer : impl_->middlewares) {
      // Same nesting as in add_middleware(), but the layers are held by reference, since this
      // chain does not outlive the call.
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

void Application::set_server_answer_headers(HeaderList headers) {
  impl_->server_answer_headers = std::move(headers);
}

const HeaderList& Application::server_answer_headers() const { return impl_->server_answer_headers; }

// Built anew on each call. The pointers collected here lead into the table and are used only until
// the text is made.
std::string Application::openapi_json() const {
  std::vector<const Route*> described;
  for (const Impl::Endpoint& endpoint : impl_->endpoints) {
    if (!endpoint.is_mount && endpoint.route.include_in_schema) described.push_back(&endpoint.route);
  }
  return describe_api(described, impl_->description.title, impl_->description.version);
}

void Application::enable_api_description() {
  // The handler builds the description at request time, so it reflects the table as it then is.
  // Leaving the route out of the schema keeps the description from listing itself.
  add_route(Route{.method = "GET",
                  .path = impl_->description.openapi_path,
                  .name = "openapi",
                  .handler = [this](RequestContext&) { return Response::json_text(openapi_json()); },
                  .include_in_schema = false});
  add_documentation_pages(*this, impl_->description);
}

}  // namespace corvanthel::http
