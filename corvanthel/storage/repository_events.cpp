// Person events: the operations on one event and the listings in
// chronological order.
#include <algorithm>

#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"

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

void sort_chronologically(std::vector<PersonEvent>& events) {
  std::stable_sort(events.begin(), events.end(), [](const PersonEvent& a, const PersonEvent& b) {
    return a.sort_key() < b.sort_key();
  });
}

}  // namespace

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

PersonEvent FamilyRepository::update_event(const PersonEvent& event) {
  const std::string& sql = update_event_sql();
  transaction([&](sqlite::Connection& connection) {
    auto values = detail::person_event_values(event);
    auto update = connection.prepare(sql);
    const int assigned = static_cast<int>(values.size()) - 4;
    for (int i = 0; i < assigned; ++i) update.bind(i + 1, values[static_cast<std::size_t>(i) + 2]);
    update.bind(assigned + 1, event.identifier());
    update.bind(assigned + 2, event.person_identifier());
    update.run();
    if (connection.changes() == 0) throw support::NotFoundError(event.identifier());
    detail::refresh_ages(connection, event_reference(event.identifier()));
  });
  return event;
}

void FamilyRepository::remove_event(const std::string& identifier) {
  transaction([&](sqlite::Connection& connection) {
    detail::forget_ages(connection, {event_reference(identifier)});
    connection.prepare("DELETE FROM events WHERE identifier = ?").bind(1, identifier).run();
    if (connection.changes() == 0) throw support::NotFoundError(identifier);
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

}  // namespace corvanthel::storage::repository
