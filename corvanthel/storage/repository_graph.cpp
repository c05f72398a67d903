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
      auto count = connection.prepare("SELECT COUNT(*) FROM persons");
      count.step();
      rows.reserve(static_cast<std::size_t>(count.integer(0)));
      rowids.reserve(rows.capacity());
    }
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
  // compares the bytes; ties keep the storage order. Trees repeat their
  // names, so each distinct name is ranked once and the rows are sorted on
  // numbers.
  std::unordered_map<std::string_view, std::uint32_t> name_numbers;
  std::vector<std::string_view> names;
  auto number_of = [&](std::string_view name) {
    auto [found, inserted] = name_numbers.try_emplace(name, static_cast<std::uint32_t>(names.size()));
    if (inserted) names.push_back(name);
    return found->second;
  };
  std::vector<std::uint32_t> last_numbers(rows.size());
  std::vector<std::uint32_t> first_numbers(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    last_numbers[i] = number_of(rows[i].last_name);
    first_numbers[i] = number_of(rows[i].first_name);
  }
  std::vector<std::uint32_t> rank(names.size());
  {
    std::vector<std::string> folded(names.size());
    for (std::size_t n = 0; n < names.size(); ++n) folded[n] = support::ascii_lower(names[n]);
    std::vector<std::uint32_t> by_key(names.size());
    for (std::uint32_t n = 0; n < by_key.size(); ++n) by_key[n] = n;
    std::sort(by_key.begin(), by_key.end(),
              [&](std::uint32_t a, std::uint32_t b) { return folded[a] < folded[b]; });
    for (std::size_t i = 0; i < by_key.size(); ++i) {
      const bool same = i > 0 && folded[by_key[i]] == folded[by_key[i - 1]];
      rank[by_key[i]] = same ? rank[by_key[i - 1]] : static_cast<std::uint32_t>(i);
    }
  }
  // Ranks fit in 31 bits; the top bit puts the name "?" last.
  auto key_of = [&](std::uint32_t name) -> std::uint64_t {
    return (static_cast<std::uint64_t>(names[name] == models::UNKNOWN_NAME) << 31) | rank[name];
  };
  struct SortKey {
    std::uint64_t names;
    std::int64_t rowid;
    std::uint32_t row;
  };
  std::vector<SortKey> sort_keys(rows.size());
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    sort_keys[i] = {key_of(last_numbers[i]) << 32 | key_of(first_numbers[i]), rowids[i], i};
  }
  std::sort(sort_keys.begin(), sort_keys.end(), [](const SortKey& a, const SortKey& b) {
    return a.names != b.names ? a.names < b.names : a.rowid < b.rowid;
  });
  std::vector<std::uint32_t> order(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) order[i] = sort_keys[i].row;
  sort_keys = {};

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

namespace {

// Turns rows read into records on several threads, keeping their order;
// the first refusal in row order is the one thrown.
template <class Record, class Row, class Convert>
std::vector<Record> converted(std::vector<Row>& rows, Convert&& convert) {
  const std::size_t chunks = support::parallel_chunk_count(rows.size());
  std::vector<std::vector<Record>> parts(chunks);
  support::for_each_chunk(rows.size(), chunks, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    parts[chunk].reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) parts[chunk].push_back(convert(std::move(rows[i])));
  });
  rows = {};
  if (parts.size() == 1) return std::move(parts.front());
  std::vector<Record> records;
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  records.reserve(total);
  for (auto& part : parts) {
    for (auto& record : part) records.push_back(std::move(record));
  }
  return records;
}

struct StoredLink {
  std::string parent;
  std::string child;
  models::ParentLinkKind kind;
  models::Provenance provenance;
};

}  // namespace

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
    std::vector<StoredLink> rows;
    auto select = connection.prepare(
        "SELECT parent_identifier, child_identifier, kind, provenance FROM parent_links");
    while (select.step()) {
      std::string_view parent = select.text_view(0);
      std::string_view child = select.text_view(1);
      // The test is made on the rows read: the pair is ordered and exact.
      if (excluded_link && excluded_link->first == parent && excluded_link->second == child) {
        continue;
      }
      rows.push_back({std::string(parent), std::string(child),
                      models::parse_parent_link_kind(select.text_view(2)),
                      models::parse_provenance(select.text_view(3))});
    }
    links = converted<models::ParentLink>(rows, [](StoredLink row) {
      return models::ParentLink(std::move(row.parent), std::move(row.child), row.kind, row.provenance);
    });
  }
  {
    std::vector<detail::StoredUnion> rows;
    auto select = connection.prepare(detail::select_sql("unions", UNION_COLUMNS));
    detail::UnionRowReader reader(select);
    while (select.step()) rows.push_back(reader.read(select));
    unions = converted<models::Union>(rows, [](detail::StoredUnion row) {
      return detail::union_from_stored(std::move(row));
    });
  }
  guard.unlock();
  return domain::graph::FamilyGraph::build(genders, std::move(links), std::move(unions));
}

}  // namespace corvanthel::storage::repository
