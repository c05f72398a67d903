// The family map: where the persons of a profile were over the years (their
// journeys, dated place keys), the coordinates known for each place of the
// family, geocoding batches that look for a few never-searched places per
// request, and the placing of a place by hand or with another text.
//
// The server computes no geometry: the browser places the points for the
// year the user picks. Journeys and place labels are whole-profile values
// cached in the repository ("journeys", "place_labels"), beside the generation
// rows and birth years of the graph module; the whole map answer is kept as
// deflated pieces under "map_response:" followed by the profile's URL prefix
// (after a write naming few persons, only the runs of persons holding one of
// them are written again). Every place saved is a write of the repository.
//
// Geocoding goes through the application's one geocoder, which spaces its
// requests and serves one at a time for the whole application. No repository
// lock is held while the geocoder is asked: each read and each save takes the
// lock for its own duration, so no other request waits for a batch. Two
// batches on one profile may look one key up twice; the later save wins.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/schemas.hpp"
#include "corvanthel/domain/chronology.hpp"
#include "corvanthel/domain/places.hpp"
#include "corvanthel/http/router.hpp"
#include "corvanthel/support/ordered_map.hpp"

template <>
struct corvanthel::http::EnumNames<corvanthel::domain::places::PlaceStatus> {
  static constexpr std::string_view name = "PlaceStatus";
  static const std::vector<std::pair<corvanthel::domain::places::PlaceStatus, std::string_view>>& values();
};

namespace corvanthel::geocoding {
class Geocoder;
}

namespace corvanthel::api::family_map {

using domain::places::Journey;
using domain::places::Place;
using domain::places::PlaceStatus;
using storage::repository::FamilyRepository;

// The most places one geocoding request may look for.
inline constexpr std::int64_t MAXIMUM_GEOCODING_BATCH = 10;
// What a failure of the geocoding service is told with, followed by its text.
inline constexpr std::string_view SERVICE_FAILURE = "Le service de localisation (OpenStreetMap) ne répond pas : ";
inline constexpr std::string_view COORDINATES_TOGETHER = "La latitude et la longitude vont ensemble.";
inline constexpr std::string_view NOTHING_TO_DO = "Indiquez des coordonnées ou un texte à chercher.";

// Place key to label, keys in the order first met.
using PlaceLabels = support::OrderedMap<std::string, std::string>;

// A place of the family; status null while it was never looked for.
struct MapPlace {
  std::string key;
  std::string label;
  std::optional<PlaceStatus> status;
  std::optional<std::string> query;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> display_name;

  // The key and label given, with what the stored place (if any) knows; the
  // stored place's own label is not used.
  static MapPlace build(std::string key, std::string label, const Place* place);
  static const http::Record<MapPlace>& record();
};

// The person is at `place` (a key) from `year` on.
struct MapStop {
  std::int64_t year = 0;
  std::string place;
  std::string kind;  // "birth", "union", "event" or "death"

  static const http::Record<MapStop>& record();
};

struct MapPerson {
  schemas::PersonSummary person;
  std::int64_t start_year = 0;
  std::int64_t end_year = 0;
  bool birth_year_estimated = false;  // required
  std::string origin;
  std::vector<MapStop> stops;

  static const http::Record<MapPerson>& record();
};

struct MapResponse {
  std::vector<MapPerson> persons;
  std::vector<MapPlace> places;
  std::int64_t unlocated_count = 0;
  std::optional<std::int64_t> first_year;  // required, may be null
  std::optional<std::int64_t> last_year;   // required, may be null

  static const http::Record<MapResponse>& record();
};

struct GeocodeRequest {
  std::int64_t limit = 3;

  static const http::Record<GeocodeRequest>& record();
};

struct GeocodeResponse {
  std::vector<MapPlace> places;
  std::int64_t pending_count = 0;
  std::optional<std::string> error;

  static const http::Record<GeocodeResponse>& record();
};

struct PlaceChange {
  std::string key;
  std::optional<std::string> query;
  std::optional<double> latitude;
  std::optional<double> longitude;

  static const http::Record<PlaceChange>& record();
};

// The whole map, from the repository's cache (deflated pieces under
// "map_response:" + base_url, gzip-encoded when accepted, inflated
// otherwise).
http::Response read_map(FamilyRepository& repository, const std::string& base_url, const http::Request& request);

// Looks for at most `request.limit` pending places, the most used first, and
// saves each result (found or not) as it comes. HttpError 503 with the
// service's failure when the first look-up fails; a later failure ends the
// batch with its text in `error`.
GeocodeResponse geocode_places(FamilyRepository& repository, geocoding::Geocoder& geocoder,
                               const GeocodeRequest& request);

// Places a place by hand (both coordinates) or looks it up with another
// text, and saves the result whatever was stored. NotFoundError for a key
// the family does not cite; HttpError 422 for one coordinate alone or for
// nothing to do; HttpError 503 when the service fails (nothing saved).
MapPlace update_place(FamilyRepository& repository, geocoding::Geocoder& geocoder, const PlaceChange& change);

// The router of the module: GET "/api/profiles/{profile_identifier}/map",
// POST ".../map/places/geocode" and PUT ".../map/places", tag "carte". The
// state must outlive it.
http::Router router(const dependencies::ApplicationState& state);

namespace detail {

// Every event of the profile by person, cached under "events_by_person": the
// journeys, the place labels and the dashboard read them once per database
// state instead of once each.
std::shared_ptr<const domain::places::EventsByPerson> events(FamilyRepository& repository);

// The journeys of the persons who have one, in the order of the persons;
// cached under "journeys".
std::shared_ptr<const std::vector<Journey>> journeys(FamilyRepository& repository);
// The label of every place key of the family; cached under "place_labels".
// The keys come in the order first met, but for those that writes since
// brought, last (brought up to date beside the journeys).
std::shared_ptr<const PlaceLabels> labels(FamilyRepository& repository);

// The estimated flag of an identifier's birth year; false without one.
bool is_estimated(const domain::chronology::BirthYears& years, std::string_view identifier);

// The whole map of the profile, built anew.
MapResponse build_map_response(FamilyRepository& repository, std::string_view base_url);
// The JSON text of the whole map, as read_map answers it.
std::string map_response_json(FamilyRepository& repository, std::string_view base_url);

// The place keys never looked for, most used by the journeys first (a
// journey counts once per key), then by key.
std::vector<std::string> pending_keys(FamilyRepository& repository);

// The place of `key`, found with the first of the texts derived from `text`
// that the geocoder finds, else not found; `query` is kept with it. A
// GeocodingError passes unchanged, the texts after it untried.
Place look_up(geocoding::Geocoder& geocoder, const std::string& key, const std::string& label,
              const std::string& text, const std::optional<std::string>& query);

}  // namespace detail

}  // namespace corvanthel::api::family_map
