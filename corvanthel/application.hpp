// The one web application the HTTP server runs: the JSON API under "/api" and
// the static front end.
//
// create_application builds the long-lived services (the profile manager on
// the data directory, the staged graphs of the graph editor, the geocoder),
// keeps them on the application's state, ties their closing to the server's
// orderly stop (the lifespan), installs the security layer (gzip is built into
// the web layer, inside it), registers the one translation of the system's
// exceptions into HTTP answers, includes the route modules' routers in their
// fixed order, and declares the health route, the index page and the "/static"
// and "/assets" mounts.
//
// Ownership: the application owns the profile manager and the staged graphs
// and its lifespan closes them; a geocoder given by the caller stays shared
// with the caller and is never closed. The state is set once and never
// replaced; its services guard themselves and are used from every worker
// thread. The routers are built on state(), the services that the
// per-request dependencies hand out.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/config.hpp"
#include "corvanthel/http/application.hpp"
#include "corvanthel/http/record.hpp"

#include "corvanthel/security.hpp"

namespace corvanthel::geocoding {
class Geocoder;
}
namespace corvanthel::storage::profiles {
class ProfileManager;
}

namespace corvanthel::application {

// Where the program is installed, never the working directory: "static"
// inside the package directory, "assets" beside the package directory, and
// the documentation viewers where set-up installs them (npm ci with the
// committed lockfile of "viewers" beside the package directory), holding
// swagger-ui-dist/ and redoc/bundles/.
const std::filesystem::path& static_directory();
const std::filesystem::path& assets_directory();
const std::filesystem::path& viewers_directory();
inline constexpr std::string_view VERSION_PLACEHOLDER = "{{CORVANTHEL_VERSION}}";
inline constexpr std::string_view REVALIDATE_CACHE_CONTROL = "no-cache";

struct HealthResponse {
  std::string status;
  std::string version;
  static const http::Record<HealthResponse>& record();
};

// The application's single services (the profile manager, the staged graphs,
// the geocoder).
using api::dependencies::ApplicationState;

// A start and stop pair around the server's run. Start does nothing; stop
// runs the closing steps in order, once, each even when an earlier one failed
// (a profile manager left open would keep its databases open at exit), and
// then throws the first failure.
class Lifespan {
 public:
  // Adds a closing step, under the lock that stop takes; a step added once
  // the stop has begun never runs.
  void on_stop(std::function<void()> step);
  void start() {}
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::function<void()>> stop_steps_;
  bool stopped_ = false;
};

class WebApplication {
 public:
  WebApplication(std::unique_ptr<http::Application> http, ApplicationState state);
  ~WebApplication();
  WebApplication(const WebApplication&) = delete;
  WebApplication& operator=(const WebApplication&) = delete;

  const http::Application& http() const { return *http_; }
  http::Application& http() { return *http_; }
  // The services; lives as long as the application.
  const ApplicationState& state() const { return state_; }
  Lifespan& lifespan() { return lifespan_; }

 private:
  std::unique_ptr<http::Application> http_;
  ApplicationState state_;
  Lifespan lifespan_;
};

// Every argument optional. Without storage settings the data directory comes
// from the environment (CORVANTHEL_DATA_DIRECTORY), without security settings
// the access token and allowed hosts do; both are settled before anything is
// created. Errors pass to the caller: refused security settings (nothing
// created yet), a data directory or registry that cannot be opened, a missing
// static directory (the profile manager already built by then).
std::unique_ptr<WebApplication> create_application(
    std::optional<config::StorageSettings> storage_settings = std::nullopt,
    std::shared_ptr<geocoding::Geocoder> geocoder = nullptr,
    std::optional<security::SecuritySettings> security_settings = std::nullopt);

// Same, with the static, assets and viewers directories given (tests serve
// their own front end without touching the installed one).
struct Directories {
  std::filesystem::path static_directory = application::static_directory();
  std::filesystem::path assets_directory = application::assets_directory();
  std::filesystem::path viewers_directory = application::viewers_directory();
};
std::unique_ptr<WebApplication> create_application(
    const Directories& directories, std::optional<config::StorageSettings> storage_settings,
    std::shared_ptr<geocoding::Geocoder> geocoder,
    std::optional<security::SecuritySettings> security_settings);

namespace detail {

// The translations: DomainError (and derived) 422 with its text,
// NotFoundError 404 "Élément introuvable.", a missing file 404 "Fichier
// introuvable.", and the lack of file descriptors (EMFILE, ENFILE, the
// system cause of any failure: support::system_cause_of) 503 "Impossible
// d'ouvrir un fichier de plus : <reason>. Réessayez dans un instant.", and a
// closed repository (sqlite::ClosedDatabaseError) 404 "Élément introuvable.".
void register_error_handlers(http::Application& application);

// For a request under "/api/profiles/<identifier>": when it fails with a
// server error (an exception or an answer of status 500 or more) and the
// profile is no longer registered (deleted while the request ran), the
// answer is 404 "Élément introuvable." instead.
http::Middleware profile_gone_middleware(std::shared_ptr<storage::profiles::ProfileManager> profiles);

// The index page for the static directory: the whole "index.html" read as
// UTF-8 (line ends normalised to "\n"), every placeholder replaced by the
// version. A missing file is the file-not-found error; bytes that are not
// UTF-8 are an unexpected error (500).
std::string read_index(const std::filesystem::path& static_directory);

}  // namespace detail

}  // namespace corvanthel::application
