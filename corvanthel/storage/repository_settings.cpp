// The root person and the anomalies marked as correct.
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"

namespace corvanthel::storage::repository {

std::optional<std::string> FamilyRepository::root_identifier() {
  const ReadAccess access = read_access();
  // The inner join yields a row only while the stored identifier still matches a person, so a
  // setting left behind by a removed person reads as no root, just like a missing setting.
  auto select = access.connection().prepare(
      "SELECT persons.identifier FROM tree_settings "
      "JOIN persons ON persons.identifier = tree_settings.value WHERE tree_settings.key = ?");
  select.bind(1, ROOT_SETTING);
  if (!select.step()) return std::nullopt;
  return select.text(0);
}

void FamilyRepository::set_root(const std::optional<std::string>& identifier,
                                const std::function<void()>& before_commit) {
  transaction([&](sqlite::Connection& connection) {
    // No identifier means no root: the row is deleted, and deleting an absent one is not an error.
    if (!identifier) {
      connection.prepare("DELETE FROM tree_settings WHERE key = ?").bind(1, ROOT_SETTING).run();
      if (before_commit) before_commit();
      return;
    }
    {
      // Checked inside the transaction, before the write, so an unknown identifier throws with the
      // previous root still in place. The braces end the select before the insert runs.
      auto select = connection.prepare("SELECT 1 FROM persons WHERE identifier = ?");
      select.bind(1, *identifier);
      if (!select.step()) throw support::NotFoundError(*identifier);
    }
    // With A stored, setting B takes the conflict branch and overwrites the value in the same row.
    connection
        .prepare(
            "INSERT INTO tree_settings (key, value) VALUES (?, ?) "
            "ON CONFLICT (key) DO UPDATE SET value = excluded.value")
        .bind(1, ROOT_SETTING)
        .bind(2, *identifier)
        .run();
    if (before_commit) before_commit();
  });
}

std::set<std::string> FamilyRepository::ignored_anomalies() {
  std::set<std::string> keys;
  const ReadAccess access = read_access();
  auto select = access.connection().prepare("SELECT key FROM ignored_anomalies");
  while (select.step()) keys.insert(select.text(0));
  return keys;
}

void FamilyRepository::set_anomaly_ignored(const std::string& key, bool ignored) {
  transaction([&](sqlite::Connection& connection) {
    // Either statement has the key as its one parameter, so the same bind serves both. Deleting a
    // key that is not stored changes nothing.
    connection
        .prepare(ignored ? "INSERT OR IGNORE INTO ignored_anomalies (key) VALUES (?)"
                         : "DELETE FROM ignored_anomalies WHERE key = ?")
        .bind(1, key)
        .run();
  });
}

}  // namespace corvanthel::storage::repository
