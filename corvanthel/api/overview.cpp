/*
 * Turns a profile's kept figures, generation rows, places, row counts and latest changes into one
 * JSON answer. Two layers are cached: the counted figures under one key for the profile, and the
 * finished bytes under a key for each URL prefix. A request enters through the router's handler,
 * which asks for the bytes; building them asks for the figures, which after a write can be
 * adjusted for the persons it named instead of being counted again. The answer's record tables
 * pair each JSON field with the member it is written from.
 */
#include "corvanthel/api/overview.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "corvanthel/api/cached_answer.hpp"
#include "corvanthel/api/family_map.hpp"
#include "corvanthel/api/graph.hpp"
#include "corvanthel/domain/overview.hpp"
#include "corvanthel/domain/places.hpp"
#include "corvanthel/storage/repository.hpp"

namespace corvanthel::api::overview {

namespace models = domain::models;

const http::Record<NameCountSchema>& NameCountSchema::record() {
  // Built at the first call and then shared by reference; the language makes this initialisation
  // happen once even when several threads arrive together.
  static const http::Record<NameCountSchema> table{
      "NameCountSchema",
      "A last name or a place, with how often it appears.",
      {http::field("label", &NameCountSchema::label), http::field("count", &NameCountSchema::count)}};
  return table;
}

const http::Record<RecentPerson>& RecentPerson::record() {
  static const http::Record<RecentPerson> table{
      "RecentPerson",
      "A person changed lately.",
      {http::field("person", &RecentPerson::person), http::field("updated_at", &RecentPerson::updated_at)}};
  return table;
}

const http::Record<OverviewResponse>& OverviewResponse::record() {
  using R = OverviewResponse;
  static const http::Record<OverviewResponse> table{
      "OverviewResponse",
      "Figures of the whole tree of a profile.",
      {http::field("person_count", &R::person_count), http::field("living_count", &R::living_count),
       http::field("family_count", &R::family_count), http::field("generation_count", &R::generation_count),
       http::field("union_count", &R::union_count), http::field("event_count", &R::event_count),
       http::field("document_count", &R::document_count), http::field("first_year", &R::first_year),
       http::field("last_year", &R::last_year), http::field("with_birth_date", &R::with_birth_date),
       http::field("with_birth_place", &R::with_birth_place), http::field("with_parents", &R::with_parents),
       http::field("place_count", &R::place_count), http::field("located_place_count", &R::located_place_count),
       http::field("family_names", &R::family_names), http::field("places", &R::places),
       http::field("recent", &R::recent)}};
  return table;
}

namespace detail {

namespace {

// Keeps the order it receives, so the ranking is the one already set in the figures.
std::vector<NameCountSchema> name_counts(const std::vector<domain::overview::NameCount>& counts) {
  std::vector<NameCountSchema> result;
  result.reserve(counts.size());
  for (const domain::overview::NameCount& entry : counts) result.push_back(NameCountSchema{entry.label, entry.count});
  return result;
}

// The most persons named by one write that are counted again one by one;
// more and the figures are counted from nothing.
constexpr std::size_t MOST_PERSONS_COUNTED_AGAIN = 1024;

// The figures depend on the persons, their events, parent links and unions:
// after a write, only the persons it names are taken out of the figures and
// counted again, from their current records.
std::shared_ptr<const domain::overview::KeptOverview> kept_figures(FamilyRepository& repository) {
  // The first function counts from nothing; the second brings an earlier value up to date from the
  // changes. Both must lead to the same figures, since a reader can't tell which one ran. The key
  // carries no URL prefix because nothing counted here depends on it.
  return repository.cached(
      "overview_figures",
      [&repository] {
        const std::shared_ptr<const std::vector<models::Person>> persons = repository.shared_persons();
        const std::shared_ptr<const domain::graph::FamilyGraph> family_graph = repository.shared_graph();
        const std::shared_ptr<const domain::places::EventsByPerson> events = family_map::detail::events(repository);
        return std::make_shared<const domain::overview::KeptOverview>(
            domain::overview::count_overview(*persons, *family_graph, *events));
      },
      [&repository](std::shared_ptr<const domain::overview::KeptOverview>& previous,
                    const storage::repository::StateChanges& changes)
          -> std::shared_ptr<const domain::overview::KeptOverview> {
        const auto named = changes.persons_named(MOST_PERSONS_COUNTED_AGAIN);
        // Null declines the update, which leads to the full count: with more than 1024 persons
        // named there is no list to work from.
        if (!named) return nullptr;
        // A write that names nobody leaves these figures valid, so the same shared object is
        // handed on without a copy.
        if (named->empty()) return previous;
        const std::shared_ptr<const std::vector<models::Person>> persons = repository.shared_persons();
        const std::shared_ptr<const domain::graph::FamilyGraph> family_graph = repository.shared_graph();
        const std::shared_ptr<const domain::places::EventsByPerson> events = family_map::detail::events(repository);
        const std::vector<std::string> identifiers(named->begin(), named->end());
        // Read after the write, so a removed person has an identifier in the list but no record
        // here. Both lists are passed on: the identifiers tell whom to take out, the records whom
        // to count again.
        const std::vector<models::Person> records = repository.get_persons(identifiers);
        // Taken only after the reads above, so that one of them throwing leaves the previous
        // figures untouched.
        domain::overview::KeptOverview kept = FamilyRepository::take_cached(previous);
        domain::overview::update_overview(kept, identifiers, records, *persons, *family_graph, *events);
        return std::make_shared<const domain::overview::KeptOverview>(std::move(kept));
      });
}

// An absent year stays absent instead of turning into year 0.
std::optional<std::int64_t> widen(const std::optional<int>& year) {
  if (!year) return std::nullopt;
  return *year;
}

}  // namespace

OverviewResponse build_overview(FamilyRepository& repository, std::string_view base_url) {
  const std::shared_ptr<const domain::overview::KeptOverview> kept = kept_figures(repository);
  // A reference into the kept object: the shared pointer above must stay in scope as long as the
  // figures are read.
  const domain::overview::TreeOverview& figures = kept->figures();
  const std::shared_ptr<const graph::Generations> generations = graph::whole_graph_generations(repository);
  std::unordered_set<std::string> located;
  for (const auto& [key, place] : repository.all_places()) {
    // Both tests are needed: a place marked as not found is left out whatever its position says.
    // The set covers the stored places, cited by the tree or not.
    if (place.status != domain::places::PlaceStatus::NOT_FOUND && place.is_located()) located.insert(key);
  }
  const std::int64_t union_count = repository.count_rows("unions");
  const std::int64_t event_count = repository.count_rows("events");
  const std::int64_t document_count = repository.count_rows("documents");
  std::vector<std::pair<std::string, std::string>> recent = repository.recently_updated(RECENT_LIMIT);

  OverviewResponse response;
  response.person_count = figures.person_count;
  response.living_count = figures.living_count;
  response.family_count = figures.family_count;
  // Counts distinct rows, not persons or groups. Rows start at 0 in each connected group, so a
  // group on rows 0 to 2 and another on rows 0 and 1 give 3 generations, not 5.
  std::unordered_set<int> rows;
  for (const auto& [identifier, row] : *generations) rows.insert(row);
  response.generation_count = static_cast<std::int64_t>(rows.size());
  response.union_count = union_count;
  response.event_count = event_count;
  response.document_count = document_count;
  response.first_year = widen(figures.first_year);
  response.last_year = widen(figures.last_year);
  response.with_birth_date = figures.with_birth_date;
  response.with_birth_place = figures.with_birth_place;
  response.with_parents = figures.with_parents;
  response.place_count = figures.place_count;
  for (const std::string& key : located) {
    // Keeps only located places that the tree cites: with A, B and C located and B, C and D cited,
    // the count is 2.
    if (kept->cites_place(key)) ++response.located_place_count;
  }
  response.family_names = name_counts(figures.family_names);
  response.places = name_counts(figures.places);

  // The few persons changed last, read by identifier.
  std::vector<std::string> identifiers;
  identifiers.reserve(recent.size());
  for (const auto& [identifier, updated_at] : recent) identifiers.push_back(identifier);
  const std::vector<models::Person> changed_last = repository.get_persons(identifiers);
  // The keys are views into the strings of the records and the values point at those records, so
  // the vector must not change while the map is in use.
  std::unordered_map<std::string_view, const models::Person*> by_identifier;
  for (const models::Person& person : changed_last) by_identifier.emplace(person.identifier, &person);
  // Walks the list of changes rather than the records, which keeps its order whatever order the
  // records came back in. A person without a record is skipped and not replaced, so the answer can
  // hold fewer than the limit.
  for (auto& [identifier, updated_at] : recent) {
    const auto found = by_identifier.find(identifier);
    if (found == by_identifier.end()) continue;  // removed since
    response.recent.push_back(
        RecentPerson{schemas::PersonSummary::from_domain(*found->second, base_url), std::move(updated_at)});
  }
  return response;
}

}  // namespace detail

http::Response read_overview(FamilyRepository& repository, const std::string& base_url,
                             const http::Request& request) {
  // The prefix is part of the key because the persons' summaries are built with it; two prefixes
  // therefore keep separate bytes but share the same figures.
  return cached_answer::cached_json_answer(
      repository, "overview:" + base_url,
      [&] { return http::write_json(detail::build_overview(repository, base_url)); }, request);
}

http::Router router(const dependencies::ApplicationState& state) {
  http::Router result(std::string(dependencies::PROFILE_PREFIX), {"tableau de bord"});
  result
      .add({.method = "GET",
            .path = "/overview",
            .name = "read_overview",
            .description = "Return the figures of the tree (cached until the next write).",
            .handler =
                [](http::RequestContext& context) {
                  // The handler reads the repository and the base URL from the context, so both
                  // must stay requested in the route's dependencies below.
                  return read_overview(dependencies::repository(context), dependencies::base_url(context),
                                       context.request());
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true, .base_url = true})})
      .answer<OverviewResponse>();
  return result;
}

}  // namespace corvanthel::api::overview
