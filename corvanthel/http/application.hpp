// The web application: routes and static mounts in one ordered table, and the
// fixed chain of layers a request crosses, outermost first:
//
//   1. server-error layer: anything unexpected becomes 500 "Internal Server
//      Error" (text/plain), made outside every middleware, so without the
//      headers they add; the exception's text never reaches the client;
//   2. middlewares (add_middleware): each one added wraps those added before;
//      the security layer goes here and can refuse, redirect or add headers;
//   3. gzip: bodies of 1000 bytes or more, when the request's Accept-Encoding
//      contains "gzip", media not already compressed, no Content-Encoding yet;
//      answers made by a middleware never pass it;
//   4. exception layer: HttpError and RequestValidationError (422 list) are
//      built in; add_exception_handler registers more (DomainError -> 422 ...),
//      the handler of the nearest exception type winning;
//   5. the table: routes and mounts in declaration order, first full match
//      wins; a path known only with other methods gives 405 with Allow, an
//      unknown path 404 {"detail": "Not Found"}. HEAD is served by GET.
//
// Configure on one thread, then call handle() from any number of threads.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "corvanthel/http/message.hpp"
#include "corvanthel/http/router.hpp"
#include "corvanthel/http/static_files.hpp"

namespace corvanthel::http {

using Next = std::function<Response(const Request&)>;
using Middleware = std::function<Response(const Request&, const Next&)>;

// What a documentation page says when its viewer is not installed, in the
// application's own language: the page's language tag (no lang attribute
// when empty) and its one sentence, as HTML, made from the viewer's name
// ("Swagger UI", "ReDoc") and a link to the API description (already HTML).
// Without a sentence the page says it in English.
struct MissingViewerNotice {
  std::string language = "en";
  std::function<std::string(std::string_view viewer, std::string_view link)> sentence{};
};

struct ApiDescription {
  std::string title = "API";
  std::string version{};
  std::string openapi_path = "/openapi.json";
  std::string docs_path = "/docs";
  std::string redoc_path = "/redoc";
  // Directories holding the documentation viewers' scripts (swagger-ui-dist
  // and redoc/bundles), served from our own origin; the viewer's own request
  // to an outside validator is switched off. Empty or without the viewer's
  // script: the page still answers, with the notice below.
  std::filesystem::path swagger_ui_directory{};
  std::filesystem::path redoc_directory{};
  MissingViewerNotice missing_viewer{};
};

struct ApplicationLimits {
  std::size_t gzip_minimum_size = 1000;
  int gzip_level = 6;
};

class Application {
 public:
  explicit Application(ApiDescription description = {}, ApplicationLimits limits = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Adds every route of the router, with its prefix, tags and dependencies,
  // after what is already declared.
  void include_router(const Router& router);
  // A route of the application itself (no prefix, no tags unless given).
  Route& add_route(Route route);
  // Serves `directory` under `prefix` ("/static"): GET and HEAD only; strong
  // entity tags and Last-Modified; 304 without body; 404 for directories,
  // missing files and anything that resolves (after decoding and symbolic
  // links) outside the directory. The directory must exist now
  // (std::invalid_argument otherwise).
  void mount_static(std::string prefix, const std::filesystem::path& directory, StaticMountOptions options);

  void add_middleware(Middleware middleware);

  // Answers exceptions of type E (and derived ones) with `handler`.
  template <class E>
  void add_exception_handler(std::function<Response(const E&, const Request&)> handler) {
    ExceptionHandler entry;
    entry.probe = std::make_exception_ptr(static_cast<const E*>(nullptr));
    entry.catches_type_of = [](const std::exception_ptr& probe) {
      try {
        std::rethrow_exception(probe);
      } catch (const E*) {
        return true;
      } catch (...) {
        return false;
      }
    };
    entry.handle = [handler = std::move(handler)](const std::exception_ptr& error,
                                                  const Request& request) -> std::optional<Response> {
      try {
        std::rethrow_exception(error);
      } catch (const E& e) {
        return handler(e, request);
      } catch (...) {
        return std::nullopt;
      }
    };
    insert_exception_handler(std::move(entry));
  }

  // The whole chain. Never throws.
  Response handle(const Request& request) const noexcept;

  // What the server does with a request whose head is read and whose body is
  // not, before reading any byte of it.
  struct HeadAnswer {
    std::optional<Response> answer;  // the request ends here, its body unread
    std::uint64_t max_body_bytes = 0;
    bool spool_body = false;  // the body goes to Request::body_file
    const Route* route = nullptr;  // the route that takes the body (the application's, as long as it lives)
  };
  // The middlewares over the head alone (an empty body; when the body is then
  // read, they see the whole request again in handle(), so they must not
  // count on running once), and in place of the route: `refusal` when the
  // server has one for this head (answered as it is), else the route's body
  // limit (its own, or `server_limit`), with 404 or 405 when no route takes
  // the request and 413 (UploadTooLargeError) when `declared_length` passes
  // the limit, stating the route's own limit (Route::body_limit); then the
  // route's dependencies that need only the head (resolve_from_head), so that
  // a profile or person that does not exist is answered 404 before its upload
  // is read. Never throws.
  HeadAnswer answer_head(const Request& head, std::uint64_t declared_length, std::uint64_t server_limit,
                         std::optional<Response> refusal = std::nullopt) const noexcept;

  // Headers the server adds to the answers it makes itself for heads it
  // cannot read (400, 414, 431), which no middleware sees.
  void set_server_answer_headers(HeaderList headers);
  const HeaderList& server_answer_headers() const;

  // The API description (OpenAPI 3.1) of every route declared with
  // include_in_schema, as JSON text.
  std::string openapi_json() const;

  // Declares /openapi.json, /docs and /redoc (call after the routes).
  void enable_api_description();

 private:
  struct ExceptionHandler {
    std::exception_ptr probe;
    std::function<bool(const std::exception_ptr&)> catches_type_of;
    std::function<std::optional<Response>(const std::exception_ptr&, const Request&)> handle;
  };
  struct Impl;

  void insert_exception_handler(ExceptionHandler handler);
  Response route(const Request& request) const;
  Response translate_exceptions(const Request& request) const;
  // The registered handler's answer to `error`; rethrows it when none takes it.
  Response answer_exception(const std::exception_ptr& error, const Request& request) const;
  Response compress(const Request& request, Response response) const;

  std::unique_ptr<Impl> impl_;
  std::vector<ExceptionHandler> exception_handlers_;
};

}  // namespace corvanthel::http
