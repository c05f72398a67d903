// The standard whole-profile values. Their computations, load_graph and
// all_persons, belong to the whole-tree loading operations; after this
// repository's own writes each is brought up to date from the previous
// state's value and the rows that changed, giving exactly what the
// computation gives.
#include <algorithm>
#include <optional>
#include <set>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"
#include "corvanthel/support/parallel.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::storage::repository {

namespace models = domain::models;

namespace {

// Beyond this many changed persons, the list is sorted again from nothing.
constexpr std::size_t MOST_CHANGED_PERSONS = 256;

// The persons changed last are kept this many at most, and read again from
// the table when fewer than RECENT_LEAST are known to lead it.
constexpr std::int64_t RECENT_KEPT = 64;
constexpr std::size_t RECENT_LEAST = 16;

// NOCASE: the 26 ASCII capitals lowered, then the bytes compared.
int compare_ignoring_ascii_case(std::string_view left, std::string_view right) {
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto a = static_cast<unsigned char>(support::ascii_lower(left[i]));
    const auto b = static_cast<unsigned char>(support::ascii_lower(right[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  return left.size() == right.size() ? 0 : (left.size() < right.size() ? -1 : 1);
}

// The display order of all_persons but for the storage order of ties:
// last name "?" last, last name under NOCASE, first name "?" last, first
// name under NOCASE.
int compare_names(const Person& left, const Person& right) {
  const bool left_unknown = left.last_name == models::UNKNOWN_NAME;
  const bool right_unknown = right.last_name == models::UNKNOWN_NAME;
  if (left_unknown != right_unknown) return left_unknown ? 1 : -1;
  if (int order = compare_ignoring_ascii_case(left.last_name, right.last_name); order != 0) return order;
  const bool left_first_unknown = left.first_name == models::UNKNOWN_NAME;
  const bool right_first_unknown = right.first_name == models::UNKNOWN_NAME;
  if (left_first_unknown != right_first_unknown) return left_first_unknown ? 1 : -1;
  return compare_ignoring_ascii_case(left.first_name, right.first_name);
}

// Puts `person` in the place of persons[old] in display order: the list
// without persons[old] is searched for the first person whose names come
// after, or whose names are the same and whose row comes after.
template <class RowidOf>
void move_one_person(std::vector<Person>& persons, std::size_t old, Person person, RowidOf&& rowid_of) {
  const std::size_t count = persons.size() - 1;
  auto at = [&](std::size_t place) -> const Person& { return persons[place < old ? place : place + 1]; };
  std::optional<std::int64_t> rowid;
  std::size_t low = 0;
  std::size_t high = count;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const Person& other = at(middle);
    int order = compare_names(other, person);
    if (order == 0) {
      if (!rowid) rowid = rowid_of(person.identifier);
      order = rowid_of(other.identifier) < *rowid ? -1 : 1;
    }
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  const auto begin = persons.begin();
  const auto place = static_cast<std::ptrdiff_t>(low);
  const auto from = static_cast<std::ptrdiff_t>(old);
  if (low <= old) {
    persons[old] = std::move(person);
    std::rotate(begin + place, begin + from, begin + from + 1);
  } else {
    std::rotate(begin + from, begin + from + 1, begin + place + 1);
    persons[low] = std::move(person);
  }
}

// Puts `person` at `place`, the persons from there on moved one place up;
// in consecutive parts on a few threads when they are many (a person's
// record is some 650 bytes: 2x10^5 of them take tens of milliseconds to
// move on one thread).
void insert_person(std::vector<Person>& persons, std::size_t place, Person person) {
  const std::size_t count = persons.size() - place;
  const std::size_t parts = support::part_count(count, 16384);
  if (parts < 2) {
    persons.insert(persons.begin() + static_cast<std::ptrdiff_t>(place), std::move(person));
    return;
  }
  // The last person first; then the persons [place, last) move up by one.
  // Each part [begin, end) of them sets its last person aside, moves the
  // others within its own range, and the person set aside takes the place
  // `end`, which the next part has emptied (the former last place for the
  // last part).
  persons.emplace_back(std::move(persons.back()));
  const std::size_t last = persons.size() - 2;
  const std::size_t moving = last - place;
  std::vector<std::optional<Person>> aside(parts);
  const auto at = [&persons](std::size_t index) { return persons.begin() + static_cast<std::ptrdiff_t>(index); };
  support::run_in_parts(moving, parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
    if (begin == end) return;
    aside[part].emplace(std::move(persons[place + end - 1]));
    std::move_backward(at(place + begin), at(place + end - 1), at(place + end));
  });
  for (std::size_t part = 0; part < parts; ++part) {
    if (!aside[part]) continue;
    persons[place + (part + 1) * moving / parts] = std::move(*aside[part]);
  }
  persons[place] = std::move(person);
}

std::optional<std::int64_t> single_integer(sqlite::Statement& statement) {
  if (!statement.step() || statement.is_null(0)) return std::nullopt;
  return statement.integer(0);
}

}  // namespace

std::shared_ptr<const domain::graph::FamilyGraph> FamilyRepository::shared_graph() {
  return cached(
      "graph", [this] { return load_graph(); },
      [this](std::shared_ptr<const domain::graph::FamilyGraph>& previous, const StateChanges& changes) {
        return updated_graph(previous, changes);
      });
}

std::shared_ptr<const std::vector<Person>> FamilyRepository::shared_persons() {
  return cached(
      "persons", [this] { return all_persons(); },
      [this](std::shared_ptr<const std::vector<Person>>& previous, const StateChanges& changes) {
        return updated_persons(previous, changes);
      });
}

std::shared_ptr<const EventsByPerson> FamilyRepository::shared_events_by_person() {
  return cached(
      "events_by_person", [this] { return events_by_person(); },
      [this](std::shared_ptr<const EventsByPerson>& previous, const StateChanges& changes) {
        return updated_events_by_person(previous, changes);
      });
}

std::shared_ptr<const FamilyRepository::RecentPersons> FamilyRepository::recent_persons() {
  return cached(
      "recently_updated",
      [this] {
        auto recent = std::make_shared<RecentPersons>();
        const ReadAccess access = read_access();
        auto statement = access.connection().prepare(
            "SELECT identifier, updated_at, rowid FROM persons ORDER BY updated_at DESC, rowid DESC LIMIT ?");
        statement.bind(1, RECENT_KEPT);
        while (statement.step()) {
          recent->rows.push_back(RecentRow{statement.text(1), statement.integer(2), statement.text(0)});
        }
        recent->every_person = static_cast<std::int64_t>(recent->rows.size()) < RECENT_KEPT;
        return std::shared_ptr<const RecentPersons>(std::move(recent));
      },
      [this](std::shared_ptr<const RecentPersons>& previous, const StateChanges& changes) {
        return updated_recent_persons(previous, changes);
      });
}

// Only the persons whose rows changed can move: the kept rows of the others
// stay the leading ones of the others, in their order. The changed persons
// are read again and put in place; those that fall behind the last kept row
// of the others could have unknown persons before them and are cut off.
std::shared_ptr<const FamilyRepository::RecentPersons> FamilyRepository::updated_recent_persons(
    std::shared_ptr<const RecentPersons>& previous, const StateChanges& changes) {
  const auto changed = changes.persons_in({"persons"});
  if (changed.empty()) return previous;
  if (changed.size() > MOST_CHANGED_PERSONS) return nullptr;
  // Most recent first; the later row first among changes of the same second.
  const auto more_recent = [](const RecentRow& left, const RecentRow& right) {
    if (left.updated_at != right.updated_at) return left.updated_at > right.updated_at;
    return left.rowid > right.rowid;
  };
  auto recent = std::make_shared<RecentPersons>();
  recent->every_person = previous->every_person;
  for (const RecentRow& row : previous->rows) {
    if (!changed.contains(row.identifier)) recent->rows.push_back(row);
  }
  const std::optional<RecentRow> last_kept =
      recent->rows.empty() ? std::nullopt : std::optional<RecentRow>(recent->rows.back());
  if (!recent->every_person && !last_kept) return nullptr;
  const ReadAccess access = read_access();
  auto select = access.connection().prepare("SELECT updated_at, rowid FROM persons WHERE identifier = ?");
  for (const std::string& identifier : changed) {
    select.reset();
    select.bind(1, identifier);
    if (select.step()) recent->rows.push_back(RecentRow{select.text(0), select.integer(1), identifier});
  }
  std::sort(recent->rows.begin(), recent->rows.end(), more_recent);
  if (!recent->every_person) {
    const auto end = std::upper_bound(recent->rows.begin(), recent->rows.end(), *last_kept, more_recent);
    recent->rows.erase(end, recent->rows.end());
  }
  if (static_cast<std::int64_t>(recent->rows.size()) > RECENT_KEPT) {
    recent->rows.resize(static_cast<std::size_t>(RECENT_KEPT));
    recent->every_person = false;
  }
  if (!recent->every_person && recent->rows.size() < RECENT_LEAST) return nullptr;
  return recent;
}

std::shared_ptr<const std::vector<Person>> FamilyRepository::updated_persons(
    std::shared_ptr<const std::vector<Person>>& previous, const StateChanges& changes) {
  const auto changed = changes.persons_in({"persons", "professions", "person_situations"});
  if (changed.empty()) return previous;
  if (changed.size() > MOST_CHANGED_PERSONS) return nullptr;
  // The state of this thread's read snapshot when it holds one, as the
  // previous value's other reads.
  const ReadAccess access = read_access();
  sqlite::Connection& connection = access.connection();
  std::vector<Person> fresh = get_persons(std::vector<std::string>(changed.begin(), changed.end()));
  auto rowid_select = connection.prepare("SELECT rowid FROM persons WHERE identifier = ?");
  auto rowid_of = [&rowid_select](const std::string& identifier) {
    rowid_select.reset();
    rowid_select.bind(1, identifier);
    auto rowid = single_integer(rowid_select);
    if (!rowid) throw std::logic_error("personne sans ligne : " + identifier);
    return *rowid;
  };
  std::vector<Person> persons = take_cached(previous);
  if (changed.size() == 1 && fresh.size() == 1) {
    // One person changed: only the persons between its old and new places
    // move.
    auto old_place = std::find_if(persons.begin(), persons.end(),
                                  [&](const Person& person) { return person.identifier == fresh.front().identifier; });
    if (old_place != persons.end()) {
      move_one_person(persons, static_cast<std::size_t>(old_place - persons.begin()), std::move(fresh.front()),
                      rowid_of);
      return std::make_shared<std::vector<Person>>(std::move(persons));
    }
  }
  std::erase_if(persons, [&changed](const Person& person) { return changed.contains(person.identifier); });
  for (Person& person : fresh) {
    // Among the persons of the same names, storage order: the first whose
    // rowid is greater.
    auto begin = std::lower_bound(persons.begin(), persons.end(), person,
                                  [](const Person& a, const Person& b) { return compare_names(a, b) < 0; });
    auto end = std::upper_bound(begin, persons.end(), person,
                                [](const Person& a, const Person& b) { return compare_names(a, b) < 0; });
    const std::int64_t rowid = rowid_of(person.identifier);
    auto low = begin;
    auto high = end;
    while (low < high) {
      auto middle = low + (high - low) / 2;
      if (rowid_of(middle->identifier) < rowid) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    insert_person(persons, static_cast<std::size_t>(low - persons.begin()), std::move(person));
  }
  return std::make_shared<std::vector<Person>>(std::move(persons));
}

// updated_events_by_person is with the other event operations
// (repository_events.cpp).

std::shared_ptr<const domain::graph::FamilyGraph> FamilyRepository::updated_graph(
    std::shared_ptr<const domain::graph::FamilyGraph>& previous, const StateChanges& changes) {
  const TableChanges* persons = changes.table("persons");
  const TableChanges* links = changes.table("parent_links");
  const TableChanges* unions = changes.table("unions");
  if (persons == nullptr && links == nullptr && unions == nullptr) return previous;
  // Removals and changed links or unions move entries within the indexes:
  // the graph is built again. Insertions go last, as in the building's order
  // (persons, then links, then unions, each in storage order).
  if ((persons != nullptr && persons->deleted) || (links != nullptr && (links->deleted || links->updated)) ||
      (unions != nullptr && (unions->deleted || unions->updated))) {
    return nullptr;
  }
  // Every identifier of the graph is a person's, numbered in storage order.
  if (previous->person_count() != previous->genders().size()) return nullptr;
  // The state of this thread's read snapshot when it holds one, as the
  // previous value's other reads.
  const ReadAccess access = read_access();
  sqlite::Connection& connection = access.connection();
  std::vector<std::pair<std::string, models::Gender>> genders;
  std::set<std::string, std::less<>> inserted_persons;
  if (persons != nullptr) {
    std::vector<std::int64_t> rowids = persons->inserted_rowids;
    std::sort(rowids.begin(), rowids.end());
    auto select = connection.prepare("SELECT identifier, gender FROM persons WHERE rowid = ?");
    for (std::int64_t rowid : rowids) {
      select.reset();
      select.bind(1, rowid);
      if (!select.step()) return nullptr;
      if (previous->number_of(select.text_view(0)) != domain::graph::NO_PERSON) return nullptr;
      genders.emplace_back(select.text(0), models::parse_gender(select.text_view(1)));
      inserted_persons.insert(select.text(0));
    }
  }
  std::vector<std::pair<std::string, models::Gender>> changed_genders;
  if (persons != nullptr && persons->updated) {
    auto select = connection.prepare("SELECT gender FROM persons WHERE identifier = ?");
    for (const std::string& identifier : persons->persons) {
      if (inserted_persons.contains(identifier)) continue;
      select.reset();
      select.bind(1, identifier);
      if (!select.step()) return nullptr;
      const models::Gender gender = models::parse_gender(select.text_view(0));
      const auto known = previous->genders().get(identifier);
      if (!known) return nullptr;
      if (*known != gender) changed_genders.emplace_back(identifier, gender);
    }
  }
  std::vector<models::ParentLink> new_links;
  if (links != nullptr) {
    std::vector<std::int64_t> rowids = links->inserted_rowids;
    std::sort(rowids.begin(), rowids.end());
    auto select = connection.prepare(
        "SELECT parent_identifier, child_identifier, kind, provenance FROM parent_links WHERE rowid = ?");
    for (std::int64_t rowid : rowids) {
      select.reset();
      select.bind(1, rowid);
      if (!select.step()) return nullptr;
      new_links.emplace_back(select.text(0), select.text(1),
                             models::parse_parent_link_kind(select.text_view(2)),
                             models::parse_provenance(select.text_view(3)));
    }
  }
  std::vector<models::Union> new_unions;
  if (unions != nullptr) {
    std::vector<std::int64_t> rowids = unions->inserted_rowids;
    std::sort(rowids.begin(), rowids.end());
    auto select = connection.prepare(detail::select_sql("unions", UNION_COLUMNS) + " WHERE rowid = ?");
    const detail::UnionRowReader reader(select);
    for (std::int64_t rowid : rowids) {
      select.reset();
      select.bind(1, rowid);
      if (!select.step()) return nullptr;
      new_unions.push_back(detail::union_from_stored(reader.read(select)));
    }
  }
  if (genders.empty() && changed_genders.empty() && new_links.empty() && new_unions.empty()) {
    return previous;
  }
  domain::graph::FamilyGraph graph = take_cached(previous);
  for (const auto& [identifier, gender] : changed_genders) graph.set_gender(identifier, gender);
  for (const auto& [identifier, gender] : genders) graph.set_gender(identifier, gender);
  for (auto& link : new_links) graph.add_link(std::move(link));
  for (auto& union_record : new_unions) graph.add_union(std::move(union_record));
  return std::make_shared<domain::graph::FamilyGraph>(std::move(graph));
}

}  // namespace corvanthel::storage::repository
