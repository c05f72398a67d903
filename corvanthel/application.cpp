#include "corvanthel/application.hpp"

#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "corvanthel/api/anomalies.hpp"
#include "corvanthel/api/completeness.hpp"
#include "corvanthel/api/edition.hpp"
#include "corvanthel/api/events.hpp"
#include "corvanthel/api/family.hpp"
#include "corvanthel/api/family_map.hpp"
#include "corvanthel/api/graph.hpp"
#include "corvanthel/api/overview.hpp"
#include "corvanthel/api/persons.hpp"
#include "corvanthel/api/profiles.hpp"
#include "corvanthel/api/review.hpp"
#include "corvanthel/api/root.hpp"
#include "corvanthel/api/suggestions.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/geocoding.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/editor/staging.hpp"
#include "corvanthel/storage/sqlite.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/file_descriptors.hpp"
#include "corvanthel/support/system_errors.hpp"
#include "corvanthel/support/text.hpp"
#include "corvanthel/version.hpp"

namespace corvanthel::application {
namespace fs = std::filesystem;

namespace {

fs::path package_directory() { return fs::path(CORVANTHEL_SOURCE_DIR) / "corvanthel"; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t position = 0;
  while ((position = text.find(from, position)) != std::string::npos) {
    text.replace(position, from.size(), to);
    position += to.size();
  }
}

// What /docs and /redoc say when their viewer is not installed.
std::string missing_viewer_sentence(std::string_view viewer, std::string_view link) {
  return "La visionneuse " + std::string(viewer) +
         " n'est pas installée ; la description de l'API reste disponible sur " + std::string(link) + ".";
}

// Line ends normalised: "\r\n" and a lone "\r" become "\n".
std::string normalise_line_ends(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      text.push_back(bytes[i]);
    }
  }
  return text;
}

}  // namespace

const fs::path& static_directory() {
  static const fs::path directory = package_directory() / "static";
  return directory;
}

const fs::path& assets_directory() {
  static const fs::path directory = package_directory().parent_path() / "assets";
  return directory;
}

const fs::path& viewers_directory() {
  static const fs::path directory = package_directory().parent_path() / "viewers" / "node_modules";
  return directory;
}

const http::Record<HealthResponse>& HealthResponse::record() {
  static const http::Record<HealthResponse> table{
      "HealthResponse", "Payload of the health check endpoint.",
      {http::field("status", &HealthResponse::status), http::field("version", &HealthResponse::version)}};
  return table;
}

// ---- Lifespan -----------------------------------------------------------------

void Lifespan::on_stop(std::function<void()> step) {
  std::lock_guard guard(lock_);
  if (stopped_) return;
  stop_steps_.push_back(std::move(step));
}

void Lifespan::stop() {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    stopped_ = true;
    steps = std::move(stop_steps_);
  }
  std::exception_ptr first_failure;
  for (const auto& step : steps) {
    try {
      step();
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

bool Lifespan::stopped() const {
  std::lock_guard guard(lock_);
  return stopped_;
}

// ---- WebApplication -------------------------------------------------------------

WebApplication::WebApplication(std::unique_ptr<http::Application> http, ApplicationState state)
    : http_(std::move(http)), state_(std::move(state)) {}

WebApplication::~WebApplication() = default;

// ---- factory ------------------------------------------------------------------

namespace detail {

namespace {

http::Response lacking_descriptors_answer(const std::error_code& reason) {
  return http::Response::detail(503, support::lacking_descriptors_message(reason));
}

}  // namespace

constexpr std::size_t IDENTIFIER_DIGITS = 32;

http::Middleware profile_gone_middleware(std::shared_ptr<storage::profiles::ProfileManager> profiles) {
  return [profiles = std::move(profiles)](const http::Request& request, const http::Next& next) {
    const std::string_view path = request.path;
    const std::string_view prefix = "/api/profiles/";
    std::string identifier;
    if (path.starts_with(prefix)) {
      identifier = std::string(path.substr(prefix.size(), IDENTIFIER_DIGITS));
      const std::size_t end = prefix.size() + identifier.size();
      const bool whole_segment = end == path.size() || path[end] == '/';
      if (!whole_segment || !domain::models::matches_identifier_pattern(identifier)) {
        identifier.clear();
      }
    }
    if (identifier.empty()) return next(request);
    // A profile deleted while its request ran takes with it whatever the
    // request was doing (its database closed, its files removed): a failure
    // of the server then is the absence of the profile, and so is a write
    // that went into the database of a profile that another launcher
    // deleted meanwhile.
    const auto gone = [&] {
      try {
        return !profiles->serves(identifier);
      } catch (...) {
        return false;
      }
    };
    // (The deletion of the profile itself is the one write after which it is
    // gone as it should be.)
    const bool itself = path.size() == std::string_view(prefix).size() + identifier.size();
    const bool writes = request.method != "GET" && request.method != "HEAD" &&
                        !(itself && request.method == "DELETE");
    try {
      http::Response answer = next(request);
      const bool wrote = writes && answer.status() < 400;
      if ((answer.status() >= 500 || wrote) && gone()) {
        return http::Response::detail(404, "Élément introuvable.");
      }
      return answer;
    } catch (...) {
      if (gone()) return http::Response::detail(404, "Élément introuvable.");
      throw;
    }
  };
}

void register_error_handlers(http::Application& application) {
  application.add_exception_handler<domain::models::DomainError>(
      [](const domain::models::DomainError& error, const http::Request&) {
        return http::Response::detail(422, error.what());
      });
  application.add_exception_handler<support::NotFoundError>(
      [](const support::NotFoundError&, const http::Request&) {
        return http::Response::detail(404, "Élément introuvable.");
      });
  // A repository closed for good under a request that held it: its profile
  // was deleted meanwhile, and is not found.
  application.add_exception_handler<storage::sqlite::ClosedDatabaseError>(
      [](const storage::sqlite::ClosedDatabaseError&, const http::Request&) {
        return http::Response::detail(404, "Élément introuvable.");
      });
  // The platform's file-not-found error is the filesystem error with ENOENT;
  // any other filesystem failure stays unexpected (the plain 500), but for
  // the lack of descriptors.
  application.add_exception_handler<fs::filesystem_error>(
      [](const fs::filesystem_error& error, const http::Request&) -> http::Response {
        if (support::lacks_descriptors(error.code())) return lacking_descriptors_answer(error.code());
        if (error.code() != std::errc::no_such_file_or_directory) throw;
        return http::Response::detail(404, "Fichier introuvable.");
      });
  // No descriptor left to open a file (EMFILE, ENFILE), whichever call met
  // it (the system's, SQLite's, a stream's, libzip's, all said through
  // support::system_cause_of): this request fails with the reason, 503, and
  // what it had opened is given back, so the next ones are served as usual.
  application.add_exception_handler<std::exception>(
      [](const std::exception& error, const http::Request&) -> http::Response {
        const std::error_code cause = support::system_cause_of(error);
        if (!support::lacks_descriptors(cause)) throw;
        return lacking_descriptors_answer(cause);
      });
}

std::string read_index(const fs::path& static_directory) {
  const fs::path path = static_directory / "index.html";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code error;
    const bool exists = fs::exists(path, error);
    if (!exists) {
      throw fs::filesystem_error("index.html", std::make_error_code(std::errc::no_such_file_or_directory));
    }
    throw std::runtime_error("the index page cannot be read");
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("the index page cannot be read");
  if (!support::is_valid_utf8(bytes)) throw std::runtime_error("the index page is not UTF-8");
  std::string text = normalise_line_ends(bytes);
  replace_all(text, VERSION_PLACEHOLDER, VERSION);
  return text;
}

}  // namespace detail

std::unique_ptr<WebApplication> create_application(std::optional<config::StorageSettings> storage_settings,
                                                   std::shared_ptr<geocoding::Geocoder> geocoder,
                                                   std::optional<security::SecuritySettings> security_settings) {
  return create_application(Directories{}, std::move(storage_settings), std::move(geocoder),
                            std::move(security_settings));
}

std::unique_ptr<WebApplication> create_application(const Directories& directories,
                                                   std::optional<config::StorageSettings> storage_settings,
                                                   std::shared_ptr<geocoding::Geocoder> geocoder,
                                                   std::optional<security::SecuritySettings> security_settings) {
  // Both settings are settled before anything is created: refused security
  // settings leave no trace on disk.
  const config::StorageSettings storage =
      storage_settings ? std::move(*storage_settings) : config::load_storage_settings_from_environment();
  security::SecuritySettings security =
      security_settings ? std::move(*security_settings) : security::load_security_settings_from_environment();

  ApplicationState state;
  state.profiles = std::make_shared<storage::profiles::ProfileManager>(storage.data_directory);
  state.staged_graphs = std::make_shared<editor::staging::StagedGraphs>();
  state.geocoder = geocoder ? std::move(geocoder) : std::make_shared<geocoding::NominatimGeocoder>();

  const fs::path& viewers = directories.viewers_directory;
  auto http_application = std::make_unique<http::Application>(
      http::ApiDescription{.title = "Corvanthel",
                           .version = VERSION,
                           .swagger_ui_directory = viewers / "swagger-ui-dist",
                           .redoc_directory = viewers / "redoc" / "bundles",
                           .missing_viewer = {.language = "fr", .sentence = missing_viewer_sentence}});
  auto application = std::make_unique<WebApplication>(std::move(http_application), std::move(state));
  http::Application& http = application->http();
  const ApplicationState& services = application->state();

  // The staged graphs first, then the profile manager (its open profile
  // databases, then the registry).
  application->lifespan().on_stop([staged = services.staged_graphs] { staged->close(); });
  application->lifespan().on_stop([profiles = services.profiles] { profiles->close(); });

  // Under the security layer, so that its answers carry the same headers.
  http.add_middleware(detail::profile_gone_middleware(services.profiles));
  // The security layer around everything; the web layer's gzip sits inside it.
  http.add_middleware(security::LocalSecurityMiddleware(std::move(security)));
  // The server's own answers to heads it cannot read carry the same headers.
  http::HeaderList security_headers;
  security::add_security_headers(security_headers);
  http.set_server_answer_headers(std::move(security_headers));

  detail::register_error_handlers(http);

  // The route modules' routers, in their fixed order, each as its module
  // declares it, built on application->state(): profiles, persons,
  // family, events, graph, family_map, overview, suggestions, root, review,
  // edition, anomalies, completeness. Each route module adds its own line
  // here at its place as it comes.
  const ApplicationState& routes = application->state();
  http.include_router(api::profiles::router(routes));
  http.include_router(api::persons::router(routes));
  http.include_router(api::family::router(routes));
  http.include_router(api::events::router(routes));
  http.include_router(api::graph::router(routes));
  http.include_router(api::family_map::router(routes));
  http.include_router(api::overview::router(routes));
  http.include_router(api::suggestions::router(routes));
  http.include_router(api::root::router(routes));
  http.include_router(api::review::router(routes));
  http.include_router(api::edition::router(routes));
  http.include_router(api::anomalies::router(routes));
  http.include_router(api::completeness::router(routes));

  http.add_route(http::Route{.method = "GET",
                             .path = "/api/health",
                             .name = "read_health",
                             .description = "Tell the front end that the server is up.",
                             .handler =
                                 [](http::RequestContext&) {
                                   return http::json_response(HealthResponse{"ok", VERSION});
                                 }})
      .answer<HealthResponse>();

  http.add_route(http::Route{.method = "GET",
                             .path = "/",
                             .name = "read_index",
                             .handler =
                                 [directory = directories.static_directory](http::RequestContext&) {
                                   http::Response page = http::Response::html(detail::read_index(directory));
                                   page.set_header("cache-control", std::string(REVALIDATE_CACHE_CONTROL));
                                   return page;
                                 },
                             .include_in_schema = false});

  http.mount_static("/static", directories.static_directory,
                    http::StaticMountOptions{.name = "static",
                                             .cache_control = std::string(REVALIDATE_CACHE_CONTROL)});
  std::error_code error;
  if (fs::is_directory(directories.assets_directory, error)) {
    http.mount_static("/assets", directories.assets_directory, http::StaticMountOptions{.name = "assets"});
  }

  http.enable_api_description();
  return application;
}

}  // namespace corvanthel::application
