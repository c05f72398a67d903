// Person events: the operations on one event (a change or a removal asks
// the persons' kept age references whether a birth depends on it), the
// listings in chronological order, and the events by person brought up to
// date after this repository's own writes.
#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::storage::repository {

namespace models = domain::models;
using models::PersonEvent;

namespace {

const std::string& insert_event_sql() {
  static const std::string sql = detail::insert_sql("events", EVENT_COLUMNS);
  return sql;
}

// Columns 3 to 23: an event keeps its identifier and its person, and only
// the review and an insertion write provenance and kept lines.
const std::string& update_event_sql() {
  static const std::string sql =
      "UPDATE events SET " +
      detail::joined_columns(EVENT_COLUMNS, 2, EVENT_COLUMNS.size() - 2, " = ?") +
      " WHERE identifier = ? AND person_identifier = ?";
  return sql;
}

const std::string& select_events_sql() {
  static const std::string sql = detail::select_sql("events", EVENT_COLUMNS);
  return sql;
}

std::string event_reference(std::string_view identifier) {
  return "event:" + std::string(identifier);
}

// Beyond this many persons whose events changed, every event is read again.
constexpr std::size_t MOST_CHANGED_PERSONS = 256;

void sort_chronologically(std::vector<PersonEvent>& events) {
  std::stable_sort(events.begin(), events.end(), [](const PersonEvent& a, const PersonEvent& b) {
    return a.sort_key() < b.sort_key();
  });
}

// The references (to an event or a union) of the births derived from an
// age, by person, and the number of persons naming each: the persons rows
// that name one are few, and the table has no index to find them.
struct AgeReferences {
  std::unordered_map<std::string, std::string, support::StringHash, std::equal_to<>> by_person;
  std::unordered_map<std::string, std::int64_t, support::StringHash, std::equal_to<>> persons_naming;

  bool names(std::string_view reference) const {
    return persons_naming.find(reference) != persons_naming.end();
  }
  void add(const std::string& person, const std::string& reference) {
    by_person.emplace(person, reference);
    ++persons_naming[reference];
  }
  void remove(std::string_view person) {
    auto found = by_person.find(person);
    if (found == by_person.end()) return;
    auto count = persons_naming.find(found->second);
    if (--count->second == 0) persons_naming.erase(count);
    by_person.erase(found);
  }
};

// The references of one state, cached under "age_references": read from
// every persons row once, then brought up to date from the persons rows
// that this repository's writes changed. `read(use)` runs
// use(connection) on the connection of the repository's reads.
template <class Read>
std::shared_ptr<const AgeReferences> age_references(FamilyRepository& repository, Read&& read) {
  return repository.cached(
      "age_references",
      [&read] {
        return read([](sqlite::Connection& connection) {
          AgeReferences references;
          auto select = connection.prepare(
              "SELECT identifier, birth_age_reference FROM persons WHERE birth_age_reference IS NOT NULL");
          while (select.step()) references.add(select.text(0), select.text(1));
          return references;
        });
      },
      [&read](std::shared_ptr<const AgeReferences>& previous,
              const StateChanges& changes) -> std::shared_ptr<const AgeReferences> {
        const auto changed = changes.persons_in({"persons"});
        if (changed.empty()) return previous;
        if (changed.size() > MOST_CHANGED_PERSONS) return nullptr;
        AgeReferences references = FamilyRepository::take_cached(previous);
        read([&](sqlite::Connection& connection) {
          auto select = connection.prepare("SELECT birth_age_reference FROM persons WHERE identifier = ?");
          for (const std::string& person : changed) {
            references.remove(person);
            select.reset();
            select.bind(1, person);
            if (select.step() && !select.is_null(0)) references.add(person, select.text(0));
          }
          return 0;
        });
        return std::make_shared<AgeReferences>(std::move(references));
      });
}

}  // namespace

bool FamilyRepository::names_age_reference(const std::string& reference) {
  return age_references(*this, [this](auto&& use) {
           const ReadAccess access = read_access();
           return use(access.connection());
         })->names(reference);
}

PersonEvent FamilyRepository::add_event(const PersonEvent& event) {
  const std::string& sql = insert_event_sql();
  std::lock_guard guard(lock_);
  // The checks read the latest state, which the write commits on.
  end_snapshot_read();
  get_person(event.person_identifier());
  transaction([&](sqlite::Connection& connection) {
    connection.prepare(sql).bind_all(detail::person_event_values(event)).run();
  });
  return event;
}

PersonEvent FamilyRepository::get_event(const std::string& identifier) {
  std::optional<detail::StoredPersonEvent> stored;
  {
    const ReadAccess access = read_access();
    auto select = access.connection().prepare(select_events_sql() + " WHERE identifier = ?");
    select.bind(1, identifier);
    if (select.step()) stored = detail::PersonEventRowReader(select).read(select);
  }
  if (!stored) throw support::NotFoundError(identifier);
  return detail::person_event_from_stored(std::move(*stored));
}

// A write of an event changes the births derived from an age at it, which
// only the persons naming it hold: whether anybody does is asked of the
// references kept for the state the write begins at, instead of every
// person's row. Another connection's commit seen once the write has begun
// may have named it since: then every row is asked, as always.
PersonEvent FamilyRepository::update_event(const PersonEvent& event) {
  const std::string& sql = update_event_sql();
  const std::string reference = event_reference(event.identifier());
  std::lock_guard guard(lock_);
  end_snapshot_read();
  const Version checked = version();
  const bool named = names_age_reference(reference);
  transaction([&](sqlite::Connection& connection) {
    auto values = detail::person_event_values(event);
    auto update = connection.prepare(sql);
    const int assigned = static_cast<int>(values.size()) - 4;
    for (int i = 0; i < assigned; ++i) update.bind(i + 1, values[static_cast<std::size_t>(i) + 2]);
    update.bind(assigned + 1, event.identifier());
    update.bind(assigned + 2, event.person_identifier());
    update.run();
    if (connection.changes() == 0) throw support::NotFoundError(event.identifier());
    if (named || version() != checked) detail::refresh_ages(connection, reference);
  });
  return event;
}

void FamilyRepository::remove_event(const std::string& identifier) {
  const std::string reference = event_reference(identifier);
  std::lock_guard guard(lock_);
  end_snapshot_read();
  const Version checked = version();
  const bool named = names_age_reference(reference);
  transaction([&](sqlite::Connection& connection) {
    if (named) detail::forget_ages(connection, {reference});
    connection.prepare("DELETE FROM events WHERE identifier = ?").bind(1, identifier).run();
    if (connection.changes() == 0) throw support::NotFoundError(identifier);
    if (!named && version() != checked) detail::forget_ages(connection, {reference});
  });
}

std::vector<PersonEvent> FamilyRepository::list_events(const std::string& person_identifier) {
  std::vector<detail::StoredPersonEvent> rows;
  {
    const ReadAccess access = read_access();
    // In insertion order, which ties keep.
    auto select =
        access.connection().prepare(select_events_sql() + " WHERE person_identifier = ? ORDER BY rowid");
    select.bind(1, person_identifier);
    detail::PersonEventRowReader reader(select);
    while (select.step()) rows.push_back(reader.read(select));
  }
  std::vector<PersonEvent> events;
  events.reserve(rows.size());
  for (auto& row : rows) events.push_back(detail::person_event_from_stored(std::move(row)));
  sort_chronologically(events);
  return events;
}

EventsByPerson FamilyRepository::events_by_person() {
  std::vector<detail::StoredPersonEvent> rows;
  {
    const ReadAccess access = read_access();
    auto select = access.connection().prepare(select_events_sql());
    detail::PersonEventRowReader reader(select);
    while (select.step()) rows.push_back(reader.read(select));
  }
  EventsByPerson events;
  for (auto& row : rows) {
    auto event = detail::person_event_from_stored(std::move(row));
    events.get_or_insert(event.person_identifier()).push_back(std::move(event));
  }
  for (auto& [person, list] : events) sort_chronologically(list);
  return events;
}

// The entries follow each person's first stored event (lowest rowid), as
// events_by_person reads them. Only the persons named by changed event rows
// can change: each gets its events read again. When every one of them stays
// between the same neighbours (its first event keeps its place among the
// others': an event added to a person who had some, any change of a
// person's later events), loses every event, or gets its first one (a new
// row comes after every other, hence last), the previous value is edited in
// place; else the entries are laid out again around the unchanged ones.
std::shared_ptr<const EventsByPerson> FamilyRepository::updated_events_by_person(
    std::shared_ptr<const EventsByPerson>& previous, const StateChanges& changes) {
  const auto changed = changes.persons_in({"events"});
  if (changed.empty()) return previous;
  if (changed.size() > MOST_CHANGED_PERSONS) return nullptr;
  // The state of this thread's read snapshot when it holds one, as the
  // previous value's other reads.
  const ReadAccess access = read_access();
  sqlite::Connection& connection = access.connection();
  auto first_select = connection.prepare("SELECT MIN(rowid) FROM events WHERE person_identifier = ?");
  auto first_event_of = [&first_select](const std::string& identifier) -> std::optional<std::int64_t> {
    first_select.reset();
    first_select.bind(1, identifier);
    if (!first_select.step() || first_select.is_null(0)) return std::nullopt;
    return first_select.integer(0);
  };
  struct Arrival {
    std::int64_t first_event;
    std::string person;
    std::vector<models::PersonEvent> events;
  };
  std::vector<Arrival> arrivals;
  std::vector<std::string> gone;
  for (const std::string& person : changed) {
    if (auto first = first_event_of(person)) {
      arrivals.push_back({*first, person, list_events(person)});
    } else if (previous->contains(person)) {
      gone.push_back(person);
    }
  }
  std::sort(arrivals.begin(), arrivals.end(),
            [](const Arrival& a, const Arrival& b) { return a.first_event < b.first_event; });

  // Whether the edit in place gives the computed order: the first events of
  // the entries that stay (at their places) and of the new ones (last, in
  // the order of their first events) rise along the whole list. The
  // unchanged entries rise among themselves already; each changed or new
  // entry is held against its neighbours.
  const std::size_t count = previous->size();
  std::unordered_map<std::size_t, std::int64_t> changed_first;  // position -> new first event
  std::vector<bool> removed_at;
  std::vector<const Arrival*> appended;
  std::vector<std::size_t> staying;
  for (const Arrival& arrival : arrivals) {
    auto found = previous->find(arrival.person);
    if (found == previous->end()) {
      appended.push_back(&arrival);
    } else {
      const auto position = static_cast<std::size_t>(found - previous->begin());
      changed_first.emplace(position, arrival.first_event);
      staying.push_back(position);
    }
  }
  std::vector<std::size_t> removed_positions;
  for (const std::string& person : gone) {
    removed_positions.push_back(static_cast<std::size_t>(previous->find(person) - previous->begin()));
  }
  std::sort(removed_positions.begin(), removed_positions.end());
  auto is_removed = [&removed_positions](std::size_t position) {
    return std::binary_search(removed_positions.begin(), removed_positions.end(), position);
  };
  auto first_at = [&](std::size_t position) -> std::optional<std::int64_t> {
    if (auto found = changed_first.find(position); found != changed_first.end()) return found->second;
    return first_event_of((previous->begin() + static_cast<std::ptrdiff_t>(position))->first);
  };
  // The nearest entry that stays before `position` (or none).
  auto kept_before = [&](std::size_t position) -> std::optional<std::size_t> {
    while (position > 0) {
      --position;
      if (!is_removed(position)) return position;
    }
    return std::nullopt;
  };
  bool in_place = true;
  for (std::size_t position : staying) {
    const std::int64_t first = changed_first.at(position);
    if (auto before = kept_before(position)) {
      const auto other = first_at(*before);
      if (!other || *other >= first) in_place = false;
    }
    std::size_t after = position + 1;
    while (after < count && is_removed(after)) ++after;
    if (after < count) {
      const auto other = first_at(after);
      if (!other || *other <= first) in_place = false;
    }
    if (!in_place) break;
  }
  if (in_place && !appended.empty()) {
    if (auto last = kept_before(count)) {
      const auto other = first_at(*last);
      if (!other || *other >= appended.front()->first_event) in_place = false;
    }
  }

  EventsByPerson old_entries = take_cached(previous);
  if (in_place) {
    for (const std::string& person : gone) old_entries.erase(person);
    for (Arrival& arrival : arrivals)
      old_entries.assign(std::move(arrival.person), std::move(arrival.events));
    return std::make_shared<EventsByPerson>(std::move(old_entries));
  }

  std::vector<std::pair<std::string, std::vector<models::PersonEvent>>> kept;
  kept.reserve(old_entries.size());
  for (auto& [person, list] : old_entries) {
    if (!changed.contains(person)) kept.emplace_back(person, std::move(list));
  }
  old_entries.clear();
  // The place of each arrival among the kept entries: the number of kept
  // persons whose first event comes before its own.
  std::vector<std::size_t> places;
  places.reserve(arrivals.size());
  for (const Arrival& arrival : arrivals) {
    std::size_t low = places.empty() ? 0 : places.back();
    std::size_t high = kept.size();
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      const auto first = first_event_of(kept[middle].first);
      if (!first) throw std::logic_error("personne sans événement : " + kept[middle].first);
      if (*first < arrival.first_event) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    places.push_back(low);
  }
  EventsByPerson events;
  events.reserve(kept.size() + arrivals.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i <= kept.size(); ++i) {
    while (next < arrivals.size() && places[next] == i) {
      events.assign(std::move(arrivals[next].person), std::move(arrivals[next].events));
      ++next;
    }
    if (i < kept.size()) events.assign(std::move(kept[i].first), std::move(kept[i].second));
  }
  return std::make_shared<EventsByPerson>(std::move(events));
}

}  // namespace corvanthel::storage::repository
