#include "corvanthel/api/completeness.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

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

namespace detail {

std::shared_ptr<const CompletenessReport> shared_completeness(FamilyRepository& repository,
                                                              std::string_view scope) {
  // The report depends on the database state (persons, links, unions,
  // events, root) and on the day; the cache entry is one of this state, and
  // the day is part of its name.
  const std::chrono::year_month_day today = support::local_today();
  std::string name(CACHE_PREFIX);
  name.append(scope).append(":");
  name.append(std::to_string(static_cast<int>(today.year()))).append("-");
  name.append(std::to_string(static_cast<unsigned>(today.month()))).append("-");
  name.append(std::to_string(static_cast<unsigned>(today.day())));
  // A write that touches none of them (a document, a place, a mark) keeps
  // the report.
  return repository.cached(
      name, [&] { return read_completeness(repository, scope, today); },
      [](std::shared_ptr<const CompletenessReport>& previous,
         const storage::repository::StateChanges& changes) -> std::shared_ptr<const CompletenessReport> {
        if (!changes.touches_only({"documents", "places", "ignored_anomalies"})) return nullptr;
        return previous;
      });
}

}  // namespace detail

CompletenessReport read_completeness(FamilyRepository& repository, std::string_view scope,
                                     std::optional<std::chrono::year_month_day> today) {
  // 1. Persons, graph, root, in this order.
  const std::shared_ptr<const std::vector<models::Person>> persons = repository.shared_persons();
  const std::shared_ptr<const domain::graph::FamilyGraph> graph = repository.shared_graph();
  const std::optional<std::string> root = repository.root_identifier();
  const bool ancestors = scope == "ancestors";

  // 2. The persons examined, in the order of the persons.
  std::vector<const models::Person*> examined;
  if (!ancestors) {
    examined.reserve(persons->size());
    for (const models::Person& person : *persons) examined.push_back(&person);
  } else if (root) {
    // ancestors_of holds the root itself.
    const domain::graph::IdentifierSet lineage = graph->ancestors_of(*root);
    for (const models::Person& person : *persons) {
      if (lineage.contains(person.identifier)) examined.push_back(&person);
    }
  }

  // 3. The search, over the events of the whole tree, at the current day.
  const auto events = repository.shared_events_by_person();
  const domain::completeness::GapSearch search = domain::completeness::find_first_gaps(
      std::span<const models::Person* const>(examined), *graph, *events, MAXIMUM_PERSONS, today);

  // 4. The report.
  CompletenessReport report;
  report.scope = std::string(scope);
  report.root_missing = ancestors && !root;
  report.examined = static_cast<std::int64_t>(examined.size());
  report.complete = report.examined - static_cast<std::int64_t>(search.counts.persons);
  report.gaps = search.counts.gaps;
  report.categories.reserve(CATEGORIES.size());
  for (std::size_t rank = 0; rank < CATEGORIES.size(); ++rank) {
    report.categories.push_back(
        CategoryCount{std::string(CATEGORIES[rank]), search.counts.gaps_by_category[rank],
                      search.counts.persons_by_category[rank]});
  }
  report.persons.reserve(search.first.size());
  for (const domain::completeness::PersonGaps& entry : search.first) report.persons.push_back(incomplete_person(entry));
  return report;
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
                  return http::json_response(
                      *detail::shared_completeness(dependencies::repository(context), context.text("scope")));
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true})})
      .answer<CompletenessReport>();
  return result;
}

}  // namespace corvanthel::api::completeness
