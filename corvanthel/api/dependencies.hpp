// The profile prefix of every family route and the per-request dependencies
// that bind a request to the profile its path names.
//
// The server keeps no current profile: every family route lives under
// PROFILE_PREFIX, so two browser tabs on two profiles never write into the
// wrong tree. For a route that declares them, the web layer checks the path
// segment against the identifier pattern (a mismatch is the 422 list with
// loc ["path", "profile_identifier"], and nothing that takes the identifier
// runs), then asks the profile manager for the profile's repository and file
// store (a well-formed identifier of no profile raises NotFoundError, answered
// 404 "Élément introuvable." before any field of the body is looked at).
// Identifiers reach the manager and the URL prefix exactly as written: never
// trimmed, never lower-cased.
//
// The module keeps no state. The profile manager, the staged graphs and the
// geocoder are the application's single objects (ApplicationState, made by
// the application factory); repositories and file
// stores stay open in the manager after the request ends, shared by every
// later request on the profile, until the manager closes them for lack of
// use (never while a request holds them: the request's context keeps its
// copy until the answer is made).
//
// A route names what it needs and reads the values from its context:
//
//   router.add({.method = "GET", .path = "/persons/{person_identifier}", ...,
//               .handler = [](http::RequestContext& context) {
//                 FamilyRepository& repository = dependencies::repository(context);
//                 const std::string& base_url = dependencies::base_url(context);
//                 ...
//               },
//               .dependencies = dependencies::profile_route_dependencies(
//                   state, {.repository = true, .base_url = true})});
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/http/router.hpp"

namespace corvanthel::storage::profiles {
class ProfileManager;
}
namespace corvanthel::storage::repository {
class FamilyRepository;
}
namespace corvanthel::storage::files {
class FileStore;
}
namespace corvanthel::geocoding {
class Geocoder;
}
namespace corvanthel::editor::staging {
class StagedGraphs;
}

namespace corvanthel::api::dependencies {

using storage::files::FileStore;
using storage::profiles::ProfileManager;
using storage::repository::FamilyRepository;

// The path prefix of the family routers ("/graph", "/map" and "/edition"
// added for the graph, map and editor routers).
inline constexpr std::string_view PROFILE_PREFIX = "/api/profiles/{profile_identifier}";
// The name of the path parameter that names the profile.
inline constexpr std::string_view PROFILE_IDENTIFIER_PARAMETER = "profile_identifier";
// The text before the identifier in a profile's URL prefix.
inline constexpr std::string_view PROFILES_PATH = "/api/profiles/";

// ProfileIdentifier: the path parameter profile_identifier, 32 lowercase
// hexadecimal digits, described "Identifiant du profil". Routes under
// "/api/profiles/{profile_identifier}" that need no repository (the profile
// routes, the graph editor) declare it themselves.
http::Parameter profile_identifier_parameter();

// The application's single services, made by the application factory
// before the routers and outliving them; the dependencies hand out the
// profile manager and the geocoder. Set once and never replaced; each service
// guards itself and is used from every worker thread.
struct ApplicationState {
  std::shared_ptr<ProfileManager> profiles;
  std::shared_ptr<editor::staging::StagedGraphs> staged_graphs;
  std::shared_ptr<geocoding::Geocoder> geocoder;
};

// The values a route receives, one type each.
struct ProfileIdentifier {
  std::string value;  // as written in the path (it matched the pattern)
};
struct ProfileManagerDependency {
  ProfileManager* profiles = nullptr;
};
struct RepositoryDependency {
  std::shared_ptr<FamilyRepository> repository;
};
struct FileStoreDependency {
  std::shared_ptr<FileStore> file_store;
};
struct BaseUrlDependency {
  std::string base_url;
};
struct GeocoderDependency {
  geocoding::Geocoder* geocoder = nullptr;
};

// The operations behind the dependencies.
ProfileManager& get_profile_manager(const ApplicationState& state);
// profiles.repository(identifier) / profiles.file_store(identifier): opened on
// first use and then the very same object on every call; NotFoundError for
// an identifier that no profile has, passed on unchanged.
std::shared_ptr<FamilyRepository> get_repository(std::string_view profile_identifier,
                                                 ProfileManager& profiles);
std::shared_ptr<FileStore> get_file_store(std::string_view profile_identifier,
                                          ProfileManager& profiles);
// "/api/profiles/" followed by the identifier, no trailing slash: the prefix of
// the addresses of the profile's photos and documents.
std::string get_base_url(std::string_view profile_identifier);
geocoding::Geocoder& get_geocoder(const ApplicationState& state);

// What a route needs from its request beyond its own parameters.
struct Needs {
  bool profile_manager = false;
  bool repository = false;
  bool file_store = false;
  bool base_url = false;
  bool geocoder = false;
};

// The dependencies of a route under PROFILE_PREFIX, in the order they run:
// the profile identifier (checked once, whatever is needed of it; provides
// ProfileIdentifier), then the profile manager, the repository, the file store
// and the URL prefix as asked; then, apart, the geocoder when asked. The state
// must outlive the routes.
std::vector<http::Dependency> profile_route_dependencies(const ApplicationState& state, Needs needs);
// The profile manager alone, for routes that name no profile in their path.
http::Dependency profile_manager_dependency(const ApplicationState& state);
// The geocoder alone.
http::Dependency geocoder_dependency(const ApplicationState& state);

// The values inside a handler; std::logic_error when the route did not
// declare the dependency.
const std::string& profile_identifier(http::RequestContext& context);
ProfileManager& profile_manager(http::RequestContext& context);
FamilyRepository& repository(http::RequestContext& context);
FileStore& file_store(http::RequestContext& context);
const std::string& base_url(http::RequestContext& context);
geocoding::Geocoder& geocoder(http::RequestContext& context);

}  // namespace corvanthel::api::dependencies
