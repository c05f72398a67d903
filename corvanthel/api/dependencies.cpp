/*
 * Builds the dependencies that family routes declare and the accessors their handlers read them
 * with. The two halves meet in the request's context: a dependency's resolve function stores one
 * small struct per value with provide, and the matching accessor gets it back by that struct's
 * type. The get_ functions do the actual lookups and know nothing of requests. The application
 * state is captured by reference, so it is read when a request arrives, not when the route is
 * declared.
 */
#include "corvanthel/api/dependencies.hpp"

#include <stdexcept>

#include "corvanthel/api/schemas.hpp"
#include "corvanthel/geocoding.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"

namespace corvanthel::api::dependencies {

http::Parameter profile_identifier_parameter() {
  return http::Parameter::path(std::string(PROFILE_IDENTIFIER_PARAMETER),
                               {.pattern = &schemas::identifier_pattern(),
                                .description = "Identifiant du profil"});
}

ProfileManager& get_profile_manager(const ApplicationState& state) {
  // A missing service is a mistake in how the application was put together, not in the request,
  // hence std::logic_error instead of an error about the profile.
  if (state.profiles == nullptr) throw std::logic_error("the application has no profile manager");
  return *state.profiles;
}

std::shared_ptr<FamilyRepository> get_repository(std::string_view profile_identifier,
                                                 ProfileManager& profiles) {
  return profiles.repository(profile_identifier);
}

std::shared_ptr<FileStore> get_file_store(std::string_view profile_identifier, ProfileManager& profiles) {
  return profiles.file_store(profile_identifier);
}

std::string get_base_url(std::string_view profile_identifier) {
  std::string url;
  // Reserving the exact final length lets both appends fit in one allocation.
  url.reserve(PROFILES_PATH.size() + profile_identifier.size());
  url.append(PROFILES_PATH).append(profile_identifier);
  return url;
}

geocoding::Geocoder& get_geocoder(const ApplicationState& state) {
  if (state.geocoder == nullptr) throw std::logic_error("the application has no geocoder");
  return *state.geocoder;
}

std::vector<http::Dependency> profile_route_dependencies(const ApplicationState& state, Needs needs) {
  std::vector<http::Dependency> result;
  // One dependency carries the path parameter, so that a malformed identifier
  // is listed once in the 422 answer whatever the route needs of it. The web
  // layer runs it only once the parameter is valid.
  result.push_back(http::Dependency{
      .name = "profile",
      .parameters = {profile_identifier_parameter()},
      .resolve = [&state, needs](http::RequestContext& context) {
        const std::string& identifier = context.text(PROFILE_IDENTIFIER_PARAMETER);
        context.provide(ProfileIdentifier{identifier});
        // The repository and the file store both come from the manager, so asking for either also
        // provides the manager, even when needs.profile_manager is false. With none of the three
        // asked, the manager is not touched and an unknown but well-formed identifier goes
        // unnoticed here.
        if (needs.profile_manager || needs.repository || needs.file_store) {
          ProfileManager& profiles = get_profile_manager(state);
          context.provide(ProfileManagerDependency{&profiles});
          // An identifier without a profile throws here, before the file store is opened and
          // before the handler can run.
          if (needs.repository) context.provide(RepositoryDependency{get_repository(identifier, profiles)});
          if (needs.file_store) context.provide(FileStoreDependency{get_file_store(identifier, profiles)});
        }
        // Kept outside the block above because the prefix is plain text made from the identifier
        // and needs no manager.
        if (needs.base_url) context.provide(BaseUrlDependency{get_base_url(identifier)});
      }});
  if (needs.geocoder) result.push_back(geocoder_dependency(state));
  return result;
}

http::Dependency profile_manager_dependency(const ApplicationState& state) {
  return http::Dependency{.name = "profile_manager", .parameters = {},
                          .resolve = [&state](http::RequestContext& context) {
                            context.provide(ProfileManagerDependency{&get_profile_manager(state)});
                          }};
}

http::Dependency geocoder_dependency(const ApplicationState& state) {
  return http::Dependency{.name = "geocoder", .parameters = {},
                          .resolve = [&state](http::RequestContext& context) {
                            context.provide(GeocoderDependency{&get_geocoder(state)});
                          }};
}

const std::string& profile_identifier(http::RequestContext& context) {
  return context.get<ProfileIdentifier>().value;
}

ProfileManager& profile_manager(http::RequestContext& context) {
  return *context.get<ProfileManagerDependency>().profiles;
}

FamilyRepository& repository(http::RequestContext& context) {
  // The reference stays valid while the context holds its shared pointer; a handler that keeps the
  // repository longer needs its own copy of that pointer.
  return *context.get<RepositoryDependency>().repository;
}

FileStore& file_store(http::RequestContext& context) { return *context.get<FileStoreDependency>().file_store; }

const std::string& base_url(http::RequestContext& context) { return context.get<BaseUrlDependency>().base_url; }

geocoding::Geocoder& geocoder(http::RequestContext& context) {
  return *context.get<GeocoderDependency>().geocoder;
}

}  // namespace corvanthel::api::dependencies
