// Deletion of persons with everything that hangs on them. The schema's
// cascades remove their professions, situations, links, unions, events,
// documents and references; what no foreign key covers (the root setting,
// the age links of other persons) is handled here. Sets of persons are
// matched through one JSON array (json_each), one statement per table,
// whatever their size.
#include <sqlite3.h>

#include <algorithm>

#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"

namespace corvanthel::storage::repository {

namespace {

constexpr const char* IN_SET = " IN (SELECT value FROM json_each(?))";

std::string in_set(const std::string& column) { return column + IN_SET; }

}  // namespace

std::vector<std::string> FamilyRepository::delete_person(const std::string& identifier,
                                                        const FileNamesCall& before_commit) {
  return transaction([&](sqlite::Connection& connection) {
    // The stored file names are read from the rows as they are, never through
    // a Person: a row that breaks a rule of the person (empty names written
    // by another program) is deleted all the same. Values that are not text
    // name no file.
    std::vector<std::string> file_names;
    {
      auto select = connection.prepare(
          "SELECT file_name FROM documents WHERE person_identifier = ? AND typeof(file_name) = 'text' "
          "ORDER BY created_at, rowid");
      select.bind(1, identifier);
      while (select.step()) file_names.push_back(select.text(0));
    }
    {
      auto select = connection.prepare(
          "SELECT photo_file_name FROM persons WHERE identifier = ? "
          "AND typeof(photo_file_name) = 'text' AND photo_file_name <> ''");
      select.bind(1, identifier);
      if (select.step()) file_names.push_back(select.text(0));
    }
    std::vector<std::string> references;
    {
      auto select = connection.prepare(
          "SELECT identifier FROM unions "
          "WHERE first_partner_identifier = ?1 OR second_partner_identifier = ?1");
      select.bind(1, identifier);
      while (select.step()) references.push_back("union:" + select.text(0));
    }
    // The partner of a union may hold an age stated at it; links to the
    // person's own events leave with its row.
    detail::forget_ages(connection, references);
    connection.prepare("DELETE FROM tree_settings WHERE key = ? AND value = ?")
        .bind(1, ROOT_SETTING)
        .bind(2, identifier)
        .run();
    connection.prepare("DELETE FROM persons WHERE identifier = ?").bind(1, identifier).run();
    if (connection.changes() == 0) throw support::NotFoundError(identifier);
    if (before_commit) before_commit(file_names);
    return file_names;
  });
}

RemovalSummary FamilyRepository::removal_summary(const std::set<std::string>& identifiers) {
  // The set iterates in ascending text order.
  const std::string set = detail::json_array({identifiers.begin(), identifiers.end()});
  static const std::string counts[] = {
      "SELECT COUNT(*) FROM persons WHERE " + in_set("identifier"),
      "SELECT COUNT(*) FROM persons WHERE provenance = 'user' AND " + in_set("identifier"),
      // An empty photo name is no photo, as for the files of a person.
      "SELECT COUNT(*) FROM persons WHERE photo_file_name IS NOT NULL AND photo_file_name <> '' "
      "AND " + in_set("identifier"),
      "SELECT COUNT(*) FROM parent_links WHERE " + in_set("parent_identifier") + " OR " +
          in_set("child_identifier"),
      "SELECT COUNT(*) FROM unions WHERE " + in_set("first_partner_identifier") + " OR " +
          in_set("second_partner_identifier"),
      "SELECT COUNT(*) FROM events WHERE " + in_set("person_identifier"),
      "SELECT COUNT(*) FROM documents WHERE " + in_set("person_identifier"),
      "SELECT COUNT(*) FROM tree_settings WHERE key = '" + std::string(ROOT_SETTING) + "' AND " +
          in_set("value"),
  };
  std::int64_t values[8];
  {
    const ReadAccess access = read_access();
    sqlite::Connection& connection = access.connection();
    for (int i = 0; i < 8; ++i) {
      auto select = connection.prepare(counts[i]);
      const int parameters = sqlite3_bind_parameter_count(select.handle());
      for (int p = 1; p <= parameters; ++p) select.bind(p, set);
      select.step();
      values[i] = select.integer(0);
    }
  }
  return RemovalSummary{values[0], values[1], values[2], values[3],
                        values[4], values[5], values[6], values[7] > 0};
}

std::vector<std::string> FamilyRepository::delete_persons(const std::set<std::string>& identifiers,
                                                         const FileNamesCall& before_commit) {
  const std::string set = detail::json_array({identifiers.begin(), identifiers.end()});
  return transaction([&](sqlite::Connection& connection) {
    // 1. The stored files of the persons (an empty photo name is none: it
    //    would name the store's own directory).
    std::set<std::string> names;
    {
      auto select = connection.prepare(
          "SELECT photo_file_name FROM persons WHERE photo_file_name IS NOT NULL "
          "AND photo_file_name <> '' AND " + in_set("identifier") +
          " UNION ALL SELECT file_name FROM documents WHERE " + in_set("person_identifier"));
      select.bind(1, set).bind(2, set);
      while (select.step()) names.insert(select.text(0));
    }
    // 2. Age links to their unions and events, which no remaining person may
    //    keep: one scan of persons for the whole set.
    connection
        .prepare(
            "UPDATE persons SET birth_age = NULL, birth_age_reference = NULL "
            "WHERE birth_age_reference IN ("
            "SELECT 'union:' || identifier FROM unions WHERE " + in_set("first_partner_identifier") +
            " OR " + in_set("second_partner_identifier") +
            " UNION ALL SELECT 'event:' || identifier FROM events WHERE " +
            in_set("person_identifier") + ")")
        .bind(1, set)
        .bind(2, set)
        .bind(3, set)
        .run();
    // 3. The root setting when it names one of them, then the persons.
    connection.prepare("DELETE FROM tree_settings WHERE key = ? AND " + in_set("value"))
        .bind(1, ROOT_SETTING)
        .bind(2, set)
        .run();
    connection.prepare("DELETE FROM persons WHERE " + in_set("identifier")).bind(1, set).run();
    // 4. Of their files, those that a remaining person or document still uses.
    std::vector<std::string> candidates(names.begin(), names.end());
    const std::string files = detail::json_array(candidates);
    std::set<std::string> used;
    {
      auto select = connection.prepare(
          "SELECT photo_file_name FROM persons WHERE " + in_set("photo_file_name") +
          " UNION SELECT file_name FROM documents WHERE " + in_set("file_name"));
      select.bind(1, files).bind(2, files);
      while (select.step()) used.insert(select.text(0));
    }
    std::vector<std::string> unused;
    std::set_difference(names.begin(), names.end(), used.begin(), used.end(),
                        std::back_inserter(unused));
    if (before_commit) before_commit(unused);
    return unused;
  });
}

}  // namespace corvanthel::storage::repository
