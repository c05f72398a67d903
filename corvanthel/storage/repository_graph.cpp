// Whole-tree loading: every person sorted for display, and the family graph.
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_records.hpp"

namespace corvanthel::storage::repository {

namespace models = domain::models;

std::vector<Person> FamilyRepository::all_persons() {
  std::vector<detail::StoredPerson> rows;
  detail::ProfessionsMap professions;
  detail::SituationsMap situations;
  {
    std::lock_guard guard(lock_);
    sqlite::Connection& connection = open_connection();
    {
      // The order of the person search; rowid only makes ties reproducible.
      auto select = connection.prepare(
          "SELECT * FROM persons ORDER BY last_name = '?', last_name COLLATE NOCASE, "
          "first_name = '?', first_name COLLATE NOCASE, rowid");
      detail::PersonRowReader reader(select);
      while (select.step()) rows.push_back(reader.read(select));
    }
    professions.reserve(rows.size());
    for (const auto& row : rows) professions.try_emplace(row.identifier);
    {
      auto select = connection.prepare(
          "SELECT person_identifier, name FROM professions ORDER BY person_identifier, position");
      while (select.step()) {
        // A profession of a person committed after the first read (by
        // another connection) has no list and is dropped.
        auto found = professions.find(select.text_view(0));
        if (found != professions.end()) found->second.push_back(select.text(1));
      }
    }
    situations = detail::situations_by_person(connection, std::nullopt);
  }
  std::vector<Person> persons;
  persons.reserve(rows.size());
  for (auto& row : rows) {
    std::vector<std::string> own_professions;
    if (auto found = professions.find(row.identifier); found != professions.end()) {
      own_professions = std::move(found->second);
    }
    std::set<PersonSituation> own_situations;
    if (auto found = situations.find(row.identifier); found != situations.end()) {
      own_situations = std::move(found->second);
    }
    persons.push_back(
        detail::person_from_row(std::move(row), std::move(own_professions), std::move(own_situations)));
  }
  return persons;
}

domain::graph::FamilyGraph FamilyRepository::load_graph(
    const std::optional<std::pair<std::string, std::string>>& excluded_link) {
  std::vector<std::pair<std::string, models::Gender>> genders;
  std::vector<models::ParentLink> links;
  std::vector<models::Union> unions;
  std::unique_lock guard(lock_);
  sqlite::Connection& connection = open_connection();
  {
    auto select = connection.prepare("SELECT identifier, gender FROM persons");
    while (select.step()) {
      genders.emplace_back(select.text(0), models::parse_gender(select.text_view(1)));
    }
  }
  {
    auto select = connection.prepare(
        "SELECT parent_identifier, child_identifier, kind, provenance FROM parent_links");
    while (select.step()) {
      std::string_view parent = select.text_view(0);
      std::string_view child = select.text_view(1);
      if (excluded_link && excluded_link->first == parent && excluded_link->second == child) {
        continue;
      }
      links.emplace_back(std::string(parent), std::string(child),
                         models::parse_parent_link_kind(select.text_view(2)),
                         models::parse_provenance(select.text_view(3)));
    }
  }
  {
    auto select = connection.prepare(detail::select_sql("unions", UNION_COLUMNS));
    detail::UnionRowReader reader(select);
    while (select.step()) unions.push_back(detail::union_from_stored(reader.read(select)));
  }
  guard.unlock();
  return domain::graph::FamilyGraph::build(genders, std::move(links), std::move(unions));
}

}  // namespace corvanthel::storage::repository
