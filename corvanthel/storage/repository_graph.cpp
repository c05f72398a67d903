// Whole-tree loading: every person sorted for display, and the family graph.
#include <algorithm>
#include <unordered_map>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_records.hpp"
#include "corvanthel/support/parallel.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::storage::repository {

namespace models = domain::models;

std::vector<Person> FamilyRepository::all_persons() {
  std::vector<detail::StoredPerson> rows;
  std::vector<std::int64_t> rowids;
  std::vector<std::pair<std::string, std::string>> professions;
  detail::SituationsMap situations;
  {
    std::lock_guard guard(lock_);
    sqlite::Connection& connection = open_connection();
    {
      // Read in storage order and sorted below, in the order of the person
      // search, without SQLite sorting whole rows.
      auto select = connection.prepare("SELECT rowid AS loading_rowid, * FROM persons");
      detail::PersonRowReader reader(select);
      while (select.step()) {
        rowids.push_back(select.integer(0));
        rows.push_back(reader.read(select));
      }
    }
    {
      auto select = connection.prepare(
          "SELECT person_identifier, name FROM professions ORDER BY person_identifier, position");
      while (select.step()) professions.emplace_back(select.text(0), select.text(1));
    }
    situations = detail::situations_by_person(connection, std::nullopt);
  }

  // ORDER BY last_name = '?', last_name COLLATE NOCASE, first_name = '?',
  // first_name COLLATE NOCASE: NOCASE lowers the 26 ASCII capitals and
  // compares the bytes; ties keep the storage order.
  struct Key {
    bool unknown_last;
    std::string last;
    bool unknown_first;
    std::string first;
  };
  std::vector<Key> keys(rows.size());
  support::for_each_chunk(rows.size(), support::parallel_chunk_count(rows.size()),
                          [&](std::size_t, std::size_t begin, std::size_t end) {
                            for (std::size_t i = begin; i < end; ++i) {
                              keys[i] = Key{rows[i].last_name == models::UNKNOWN_NAME,
                                            support::ascii_lower(rows[i].last_name),
                                            rows[i].first_name == models::UNKNOWN_NAME,
                                            support::ascii_lower(rows[i].first_name)};
                            }
                          });
  std::vector<std::uint32_t> order(rows.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const Key& x = keys[a];
    const Key& y = keys[b];
    if (x.unknown_last != y.unknown_last) return y.unknown_last;
    if (int c = x.last.compare(y.last); c != 0) return c < 0;
    if (x.unknown_first != y.unknown_first) return y.unknown_first;
    if (int c = x.first.compare(y.first); c != 0) return c < 0;
    return rowids[a] < rowids[b];
  });
  keys = {};

  // Professions come grouped by person; a person read later than its
  // professions' rows (another connection committing in between) has none.
  std::vector<std::vector<std::string>> own_professions(rows.size());
  if (!professions.empty()) {
    std::unordered_map<std::string_view, std::uint32_t> position_of;
    position_of.reserve(rows.size());
    for (std::uint32_t i = 0; i < rows.size(); ++i) position_of.emplace(rows[i].identifier, i);
    for (auto& [person, name] : professions) {
      auto found = position_of.find(person);
      if (found != position_of.end()) own_professions[found->second].push_back(std::move(name));
    }
  }

  const std::size_t chunks = support::parallel_chunk_count(order.size());
  std::vector<std::vector<Person>> built(chunks);
  support::for_each_chunk(order.size(), chunks, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    auto& persons = built[chunk];
    persons.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t row = order[i];
      std::set<PersonSituation> own_situations;
      if (!situations.empty()) {
        if (auto found = situations.find(rows[row].identifier); found != situations.end()) {
          own_situations = found->second;
        }
      }
      persons.push_back(detail::person_from_row(std::move(rows[row]), std::move(own_professions[row]),
                                                std::move(own_situations)));
    }
  });
  if (built.size() == 1) return std::move(built.front());
  std::vector<Person> persons;
  persons.reserve(order.size());
  for (auto& part : built) {
    for (auto& person : part) persons.push_back(std::move(person));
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
