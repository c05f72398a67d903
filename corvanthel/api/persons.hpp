// The persons of one profile over HTTP: the person page, the conversion of
// person input into a checked Person, and the persons router.
//
// The person page (build_person_detail) is the view of one person with their
// immediate family as the front end shows it: parents and caregivers,
// children and children in care, siblings, unions with the partners, the
// parents lost before adulthood, events, documents, the GEDCOM lines imports
// kept, and the anomalies of the tree that name the person; every relative
// under the French word of the relation as seen from the person. It only
// reads, and it reads as one state of the database (FamilyRepository::
// hold_snapshot): no write of another request and no commit of the outside
// assistant falls between its reads, so the graph never names a relative the
// page cannot show. The family graph and the anomaly search come from the
// repository's cache and are only read.
//
// The router holds the person routes in the order of their declaration:
//   GET    /persons                          search_persons
//   POST   /persons                          create_person
//   GET    /persons/{identifier}             read_person
//   PUT    /persons/{identifier}             update_person
//   DELETE /persons/{identifier}             delete_person
//   PUT    /persons/{identifier}/photo       upload_photo
//   GET    /persons/{identifier}/photo       read_photo
//   DELETE /persons/{identifier}/photo       delete_photo
//   POST   /persons/{identifier}/documents   upload_document
//   GET    /documents/{identifier}/file      read_document_file
//   DELETE /documents/{identifier}           delete_document
// router() declares them in that order through add_routes(), one function per
// route; the routes whose declaration is not yet made are absent.
//
// Nothing here keeps state between calls; every function may run on any
// number of worker threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/schemas.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/http/router.hpp"

namespace corvanthel::domain::graph {
class FamilyGraph;
}
namespace corvanthel::domain::anomalies {
class Anomaly;
}

namespace corvanthel::api::persons {

using storage::repository::FamilyRepository;

// The Cache-Control of a photo asked for under its current version: a stored
// photo never changes under its name (every upload gets a new one).
inline constexpr std::string_view PERMANENT_CACHE_CONTROL = "private, max-age=31536000, immutable";

// The slot of kept GEDCOM lines (as the import stores them) to its French
// label, in table order.
const std::vector<std::pair<std::string, std::string>>& kept_slot_labels();

// The page of the person `identifier`; `base_url` is the profile's URL prefix
// ("/api/profiles/<profile>") for the photo and document addresses.
// NotFoundError when no person has the identifier (nothing else is read).
schemas::PersonDetail build_person_detail(FamilyRepository& repository, const std::string& identifier,
                                          std::string_view base_url);

// The labelled GEDCOM lines kept for the person, then for each event, then for
// each union, each map in its own order; slots beginning with "_" and empty
// texts left out.
std::vector<schemas::KeptGedcom> kept_gedcom(const domain::models::Person& person,
                                             const std::vector<domain::models::PersonEvent>& events,
                                             const std::vector<domain::models::Union>& unions);

// The Person described by a request, under `identifier` with that photo file
// name; provenance user, no kept lines. Converts, in order, the birth, the
// death, the situations, the birth from an age and the source, then builds
// the Person, which checks itself; the first refusal (DomainError) ends it.
domain::models::Person person_from_input(const schemas::PersonInput& data, const std::string& identifier,
                                         const std::optional<std::string>& photo_file_name);

// The handlers of the person routes.
schemas::PersonDetail read_person(const std::string& identifier, FamilyRepository& repository,
                                  std::string_view base_url);
// Replaces the person's own data, keeping its photo (and, in the store, its
// provenance and kept lines); the lock is held from the read of the photo
// name to the write, so a photo stored meanwhile by another request is not
// overwritten by the older name.
schemas::PersonDetail update_person(const std::string& identifier, const schemas::PersonInput& data,
                                    FamilyRepository& repository, std::string_view base_url);

// Declares the person routes on `router` in their order; the state must
// outlive the routes.
void add_routes(http::Router& router, const dependencies::ApplicationState& state);
// The router of the module: PROFILE_PREFIX, tag "persons".
http::Router router(const dependencies::ApplicationState& state);

namespace detail {

// The word naming `sibling` as seen from `identifier`: the label of the first
// blood relationship between them, or the empty text.
std::string sibling_label(const domain::graph::FamilyGraph& graph, std::string_view identifier,
                          std::string_view sibling);

// The anomaly as shown on the page of `identifier`, one of the persons it
// names: a probable duplicate names the other person (read from the store:
// NotFoundError when it has gone), other anomalies nobody.
schemas::PersonAnomaly person_anomaly(FamilyRepository& repository,
                                      const domain::anomalies::Anomaly& anomaly,
                                      std::string_view identifier);

// (birth year or 10000, month or 0, day or 0, display name): undated
// relatives after every dated one, a year alone before its months. Texts
// compare by code point.
using BirthSortKey = std::tuple<int, int, int, std::string>;
BirthSortKey birth_sort_key(const schemas::PersonSummary& person);

}  // namespace detail

}  // namespace corvanthel::api::persons
