// What this repository's own committed writes changed in its database, row
// by row, between two states: the record that lets a whole-profile value of
// the earlier state be brought up to date instead of computed again
// (FamilyRepository::cached with an update).
//
// A hook of the connection sees every row that a transaction inserts,
// updates or deletes (cascades included) and notes, per table, the kinds of
// change, the rowids inserted and the person identifiers that the changed
// rows name (before and after the change): the identifier of a persons row,
// the person_identifier of professions, situations, events, documents and
// references, both ends of a parent link, both partners of a union. Rolled
// back transactions note nothing. When another connection commits (which
// no hook here sees), or when more rows change than an update is worth, the
// changes are unknown and every value is computed again.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel::storage::repository {

// The changes of one table.
struct TableChanges {
  bool inserted = false;
  bool updated = false;
  bool deleted = false;
  // Rowids of the inserted rows, in the order of insertion.
  std::vector<std::int64_t> inserted_rowids;
  // Person identifiers named by the changed rows, old and new values.
  std::set<std::string, std::less<>> persons;
};

struct StateChanges {
  // Beyond this many changed rows, an update is not worth it: unknown.
  static constexpr std::size_t MOST_ROWS = 4'096;

  // By table name; a table absent changed nothing.
  std::map<std::string, TableChanges, std::less<>> tables;
  std::size_t rows = 0;

  bool empty() const { return tables.empty(); }
  bool touches(std::string_view table) const { return tables.find(table) != tables.end(); }
  // Whether no table outside `allowed` changed.
  bool touches_only(std::initializer_list<std::string_view> allowed) const {
    for (const auto& [name, table] : tables) {
      bool found = false;
      for (std::string_view one : allowed) found = found || one == name;
      if (!found) return false;
    }
    return true;
  }
  const TableChanges* table(std::string_view name) const {
    auto found = tables.find(name);
    return found == tables.end() ? nullptr : &found->second;
  }
  // The person identifiers named by changed rows of these tables.
  std::set<std::string, std::less<>> persons_in(std::initializer_list<std::string_view> names) const {
    std::set<std::string, std::less<>> result;
    for (std::string_view name : names) {
      if (const TableChanges* changes = table(name)) result.insert(changes->persons.begin(), changes->persons.end());
    }
    return result;
  }
  // The person identifiers named by changed rows of every table; none when
  // they are more than `most`.
  std::optional<std::set<std::string, std::less<>>> persons_named(std::size_t most) const {
    std::set<std::string, std::less<>> result;
    for (const auto& [name, changes] : tables) {
      result.insert(changes.persons.begin(), changes.persons.end());
      if (result.size() > most) return std::nullopt;
    }
    return result;
  }
  // Adds the later changes `other` to these.
  void merge(const StateChanges& other) {
    for (const auto& [name, changes] : other.tables) {
      TableChanges& mine = tables[name];
      mine.inserted = mine.inserted || changes.inserted;
      mine.updated = mine.updated || changes.updated;
      mine.deleted = mine.deleted || changes.deleted;
      mine.inserted_rowids.insert(mine.inserted_rowids.end(), changes.inserted_rowids.begin(),
                                  changes.inserted_rowids.end());
      mine.persons.insert(changes.persons.begin(), changes.persons.end());
    }
    rows += other.rows;
  }
};

}  // namespace corvanthel::storage::repository
