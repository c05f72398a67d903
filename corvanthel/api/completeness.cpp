#include "corvanthel/api/completeness.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "corvanthel/api/cached_answer.hpp"
#include "corvanthel/domain/completeness.hpp"
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/local_date.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::api::completeness {

namespace models = domain::models;
using domain::completeness::CATEGORIES;

namespace {

std::optional<std::int64_t> year_of(const models::LifeEvent& event) {
  if (!event.date()) return std::nullopt;
  return event.date()->year();
}

IncompletePerson incomplete_person(const domain::completeness::PersonGaps& entry) {
  const models::Person& person = *entry.person;
  IncompletePerson result;
  result.identifier = person.identifier;
  result.display_name = support::strip(person.first_name + " " + person.last_name);
  if (result.display_name.empty()) result.display_name = "?";
  result.birth_year = year_of(person.birth);
  result.death_year = year_of(person.death);
  result.gaps.reserve(entry.gaps.size());
  for (const domain::completeness::Gap& gap : entry.gaps) {
    result.gaps.push_back(
        GapSchema{std::string(gap.category()), std::string(gap.code()), std::string(gap.label())});
  }
  return result;
}

}  // namespace

const http::Record<GapSchema>& GapSchema::record() {
  static const http::Record<GapSchema> table{
      "GapSchema", "Something missing or imprecise on a person.",
      {http::field("category", &GapSchema::category), http::field("code", &GapSchema::code),
       http::field("label", &GapSchema::label)}};
  return table;
}

const http::Record<IncompletePerson>& IncompletePerson::record() {
  static const http::Record<IncompletePerson> table{
      "IncompletePerson", "A person and what is missing on their page, the most important first.",
      {http::field("identifier", &IncompletePerson::identifier),
       http::field("display_name", &IncompletePerson::display_name),
       http::field("birth_year", &IncompletePerson::birth_year),
       http::field("death_year", &IncompletePerson::death_year), http::field("gaps", &IncompletePerson::gaps)}};
  return table;
}

const http::Record<CategoryCount>& CategoryCount::record() {
  static const http::Record<CategoryCount> table{
      "CategoryCount", "How much is missing in a category.",
      {http::field("id", &CategoryCount::id), http::field("gaps", &CategoryCount::gaps),
       http::field("persons", &CategoryCount::persons)}};
  return table;
}

const http::Record<CompletenessReport>& CompletenessReport::record() {
  static const http::Record<CompletenessReport> table{
      "CompletenessReport", "What is left to complete in a tree; ``persons`` is capped, the counts are not.",
      {http::field("scope", &CompletenessReport::scope),
       http::field("root_missing", &CompletenessReport::root_missing),
       http::field("examined", &CompletenessReport::examined),
       http::field("complete", &CompletenessReport::complete), http::field("gaps", &CompletenessReport::gaps),
       http::field("categories", &CompletenessReport::categories),
       http::field("persons", &CompletenessReport::persons)}};
  return table;
}

namespace {

// Beyond this many persons whose gaps may have changed, the report is made
// again from nothing.
constexpr std::size_t MOST_CHANGED_PERSONS = 1024;

// A report with what it takes to bring it up to date after this
// repository's own writes: the order of every person examined with a gap,
// and the root it was made for.
struct KeptReport {
  CompletenessReport report;
  domain::completeness::GapRanking ranking;
  std::optional<std::string> root;
};

// The persons examined, in the order of the persons: all of them, or the
// root and its ancestors.
std::vector<const models::Person*> examined_persons(const std::vector<models::Person>& persons,
                                                    const domain::graph::FamilyGraph& graph,
                                                    const std::optional<std::string>& root, bool ancestors) {
  std::vector<const models::Person*> examined;
  if (!ancestors) {
    examined.reserve(persons.size());
    for (const models::Person& person : persons) examined.push_back(&person);
  } else if (root) {
    // ancestors_of holds the root itself.
    const domain::graph::IdentifierSet lineage = graph.ancestors_of(*root);
    for (const models::Person& person : persons) {
      if (lineage.contains(person.identifier)) examined.push_back(&person);
    }
  }
  return examined;
}

void fill_counts(CompletenessReport& report, std::size_t examined, const domain::completeness::GapCounts& counts) {
  report.examined = static_cast<std::int64_t>(examined);
  report.complete = report.examined - static_cast<std::int64_t>(counts.persons);
  report.gaps = counts.gaps;
  report.categories.clear();
  report.categories.reserve(CATEGORIES.size());
  for (std::size_t rank = 0; rank < CATEGORIES.size(); ++rank) {
    report.categories.push_back(CategoryCount{std::string(CATEGORIES[rank]), counts.gaps_by_category[rank],
                                              counts.persons_by_category[rank]});
  }
}

// The report made from nothing, or with its ranking when `ranking` is given.
CompletenessReport compute_report(FamilyRepository& repository, std::string_view scope,
                                  std::chrono::year_month_day today, domain::completeness::GapRanking* ranking,
                                  std::optional<std::string>* root_used) {
  // 1. Persons, graph, root, in this order.
  const std::shared_ptr<const std::vector<models::Person>> persons = repository.shared_persons();
  const std::shared_ptr<const domain::graph::FamilyGraph> graph = repository.shared_graph();
  const std::optional<std::string> root = repository.root_identifier();
  const bool ancestors = scope == "ancestors";
  if (root_used != nullptr) *root_used = root;

  // 2. The persons examined, in the order of the persons.
  const std::vector<const models::Person*> examined = examined_persons(*persons, *graph, root, ancestors);

  // 3. The search, over the events of the whole tree, at the current day.
  const auto events = repository.shared_events_by_person();
  const std::span<const models::Person* const> span(examined);
  const domain::completeness::GapSearch search =
      ranking != nullptr
          ? domain::completeness::find_first_gaps(span, *graph, *events, MAXIMUM_PERSONS, today, *ranking)
          : domain::completeness::find_first_gaps(span, *graph, *events, MAXIMUM_PERSONS, today);

  // 4. The report.
  CompletenessReport report;
  report.scope = std::string(scope);
  report.root_missing = ancestors && !root;
  fill_counts(report, examined.size(), search.counts);
  report.persons.reserve(search.first.size());
  for (const domain::completeness::PersonGaps& entry : search.first) report.persons.push_back(incomplete_person(entry));
  return report;
}

// The tables whose changes the update follows; a change elsewhere but in
// the tables that the report does not read makes it again from nothing.
bool follows_only(const storage::repository::StateChanges& changes) {
  return changes.touches_only({"persons", "professions", "person_situations", "events", "parent_links", "unions",
                               "tree_settings", "documents", "places", "ignored_anomalies"});
}

// The report of the current state from the report of an earlier one, when
// only the gaps of the persons a write names can have changed: the persons
// whose rows, professions, situations, events, links or unions changed, and
// the children and partners of those whose rows changed (the parent gap
// reads the single parent's gender, the union gaps the partner's name).
// The ancestors examined stay the same while no link changes and the root
// stays the same. The others keep their gaps, their places and their
// entries in the report.
std::shared_ptr<const KeptReport> updated_report(FamilyRepository& repository, std::string_view scope,
                                                 std::chrono::year_month_day today,
                                                 std::shared_ptr<const KeptReport>& previous,
                                                 const storage::repository::StateChanges& changes) {
  if (changes.touches_only({"documents", "places", "ignored_anomalies"})) return previous;
  if (!follows_only(changes)) return nullptr;
  const bool ancestors = scope == "ancestors";
  // The root may also name nobody any more once its person is deleted.
  if (ancestors && (changes.touches("parent_links") || repository.root_identifier() != previous->root)) {
    return nullptr;
  }
  std::set<std::string, std::less<>> changed = changes.persons_in(
      {"persons", "professions", "person_situations", "events", "parent_links", "unions"});
  if (changed.empty()) return previous;
  if (changed.size() > MOST_CHANGED_PERSONS) return nullptr;

  const std::shared_ptr<const std::vector<models::Person>> persons = repository.shared_persons();
  const std::shared_ptr<const domain::graph::FamilyGraph> graph = repository.shared_graph();
  const auto events = repository.shared_events_by_person();
  if (const storage::repository::TableChanges* rows = changes.table("persons")) {
    std::vector<domain::graph::PersonNumber> around;
    for (const std::string& identifier : rows->persons) {
      const domain::graph::PersonNumber number = graph->number_of(identifier);
      if (number == domain::graph::NO_PERSON) continue;
      graph->child_numbers(number, around);
      for (domain::graph::PersonNumber other : around) changed.emplace(graph->identifier_of(other));
      graph->partner_numbers(number, around);
      for (domain::graph::PersonNumber other : around) changed.emplace(graph->identifier_of(other));
      if (changed.size() > MOST_CHANGED_PERSONS) return nullptr;
    }
  }

  KeptReport kept = FamilyRepository::take_cached(previous);
  const std::vector<const models::Person*> examined = examined_persons(*persons, *graph, kept.root, ancestors);
  // The entries of the earlier report, by identifier, for the persons that
  // keep them.
  std::unordered_map<std::string_view, std::size_t> listed;
  listed.reserve(kept.report.persons.size());
  for (std::size_t i = 0; i < kept.report.persons.size(); ++i) {
    if (!changed.contains(kept.report.persons[i].identifier)) listed.emplace(kept.report.persons[i].identifier, i);
  }
  std::optional<domain::completeness::GapSearch> search = domain::completeness::update_first_gaps(
      std::span<const models::Person* const>(examined), *graph, *events, MAXIMUM_PERSONS, today, changed,
      [&listed](std::string_view identifier) { return listed.contains(identifier); }, kept.ranking);
  if (!search) return nullptr;

  auto result = std::make_shared<KeptReport>();
  result->root = std::move(kept.root);
  CompletenessReport& report = result->report;
  report.scope = std::move(kept.report.scope);
  report.root_missing = kept.report.root_missing;
  fill_counts(report, examined.size(), search->counts);
  // Every kept entry is found before any is moved: the keys of `listed` are
  // views of their identifiers.
  std::vector<std::size_t> sources(search->first.size(), 0);
  for (std::size_t i = 0; i < search->first.size(); ++i) {
    if (search->first[i].person == nullptr) sources[i] = listed.at(kept.ranking.at(i).identifier);
  }
  report.persons.reserve(search->first.size());
  for (std::size_t i = 0; i < search->first.size(); ++i) {
    const domain::completeness::PersonGaps& entry = search->first[i];
    if (entry.person != nullptr) {
      report.persons.push_back(incomplete_person(entry));
    } else {
      report.persons.push_back(std::move(kept.report.persons[sources[i]]));
    }
  }
  result->ranking = std::move(kept.ranking);
  return result;
}

}  // namespace

namespace {

// The name of the report of this scope on this day in the cache; `kind` sets
// the report apart from its JSON text.
std::string cache_name(std::string_view kind, std::string_view scope, std::chrono::year_month_day today) {
  std::string name(detail::CACHE_PREFIX);
  name.append(kind).append(scope).append(":");
  name.append(std::to_string(static_cast<int>(today.year()))).append("-");
  name.append(std::to_string(static_cast<unsigned>(today.month()))).append("-");
  name.append(std::to_string(static_cast<unsigned>(today.day())));
  return name;
}

// The report's JSON text (and its gzip form) kept in the cache beside the
// report while the database stays as it is: a report of thousands of persons
// takes tens of milliseconds to write and compress again.
http::Response kept_answer(FamilyRepository& repository, std::string_view scope, const http::Request& request) {
  const std::chrono::year_month_day today = support::local_today();
  return cached_answer::cached_json_answer(
      repository, cache_name("json:", scope, today),
      [&] { return http::write_json(*detail::shared_completeness(repository, scope)); }, request);
}

}  // namespace

namespace detail {

std::shared_ptr<const CompletenessReport> shared_completeness(FamilyRepository& repository,
                                                              std::string_view scope) {
  // The report depends on the database state (persons, links, unions,
  // events, root) and on the day; the cache entry is one of this state, and
  // the day is part of its name.
  const std::chrono::year_month_day today = support::local_today();
  const std::string name = cache_name("", scope, today);
  const std::shared_ptr<const KeptReport> kept = repository.cached(
      name,
      [&] {
        auto result = std::make_shared<KeptReport>();
        result->report = compute_report(repository, scope, today, &result->ranking, &result->root);
        return std::shared_ptr<const KeptReport>(std::move(result));
      },
      [&](std::shared_ptr<const KeptReport>& previous,
          const storage::repository::StateChanges& changes) -> std::shared_ptr<const KeptReport> {
        return updated_report(repository, scope, today, previous, changes);
      });
  return std::shared_ptr<const CompletenessReport>(kept, &kept->report);
}

}  // namespace detail

CompletenessReport read_completeness(FamilyRepository& repository, std::string_view scope,
                                     std::optional<std::chrono::year_month_day> today) {
  return compute_report(repository, scope, today ? *today : support::local_today(), nullptr, nullptr);
}

http::Router router(const dependencies::ApplicationState& state) {
  http::Router result(std::string(dependencies::PROFILE_PREFIX), {"complétude"});
  result
      .add({.method = "GET",
            .path = "/completeness",
            .name = "read_completeness",
            .description = "List what is missing or imprecise, from what matters most (names, dates) to details "
                           "(sources).\n\n``scope=ancestors`` examines the root of the tree and its direct "
                           "ancestors only.",
            .parameters = {http::Parameter::query("scope", http::ParameterType::Text,
                                                  {.required = false, .literals = {"all", "ancestors"}},
                                                  http::JsonValue("all"))},
            .handler =
                [](http::RequestContext& context) {
                  return kept_answer(dependencies::repository(context), context.text("scope"), context.request());
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true})})
      .answer<CompletenessReport>();
  return result;
}

}  // namespace corvanthel::api::completeness
