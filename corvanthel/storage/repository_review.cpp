// Review of the pieces that the outside assistant entered (provenance "ai").
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"
#include "corvanthel/support/errors.hpp"

namespace corvanthel::storage::repository {

namespace models = domain::models;

// The change runs inside one transaction and takes one of two routes: a parent link is found by
// its two ends, every other kind by identifier in the table that REVIEWABLE_TABLES gives for it.
// An unknown kind throws LookupError before any UPDATE is prepared; a known kind whose row does
// not exist throws NotFoundError after it.
void FamilyRepository::set_provenance(std::string_view kind, const std::string& identifier,
                                      models::Provenance provenance) {
  transaction([&](sqlite::Connection& connection) {
    const std::string_view value = models::to_value(provenance);
    if (kind == "parent_link") {
      // A link has no identifier of its own: "<parent>:<child>".
      const auto colon = identifier.find(':');
      // The split is at the first colon: "p1:c2" gives parent "p1" and child "c2", and any later
      // colon stays in the child.
      const std::string parent = identifier.substr(0, colon);
      // Without the npos test, npos + 1 would wrap to 0 and the child would become the whole
      // identifier.
      const std::string child = colon == std::string::npos ? std::string() : identifier.substr(colon + 1);
      connection
          .prepare(
              "UPDATE parent_links SET provenance = ? "
              "WHERE parent_identifier = ? AND child_identifier = ?")
          .bind(1, value)
          .bind(2, parent)
          .bind(3, child)
          .run();
    } else {
      const std::string* table = nullptr;
      for (const auto& [name, reviewed] : REVIEWABLE_TABLES) {
        // The loop binds by reference, so this pointer aims into the map itself and stays valid
        // after the loop.
        if (name == kind) table = &reviewed;
      }
      if (table == nullptr) throw support::LookupError(std::string(kind));
      // The table name comes from the fixed map, never from the caller.
      connection.prepare("UPDATE " + *table + " SET provenance = ? WHERE identifier = ?")
          .bind(1, value)
          .bind(2, identifier)
          .run();
    }
    // SQLite counts a matched row as changed even when the new value equals the old one, so
    // setting the same provenance twice succeeds; zero means that no row matched.
    if (connection.changes() == 0) throw support::NotFoundError(identifier);
  });
}

// Links and unions are found from either side, so one link is listed for its parent and for its
// child, unlike in pending_review, which counts it once. The provenance of the person's own row is
// not among the items.
ProvenancesByKind FamilyRepository::items_of_person(const std::string& identifier) {
  // Writing ?1 twice names the same parameter, so the single bind below fills both sides of an OR.
  static const std::pair<const char*, const char*> reads[] = {
      {"parent_link",
       "SELECT provenance FROM parent_links WHERE parent_identifier = ?1 OR child_identifier = ?1"},
      {"union",
       "SELECT provenance FROM unions "
       "WHERE first_partner_identifier = ?1 OR second_partner_identifier = ?1"},
      {"event", "SELECT provenance FROM events WHERE person_identifier = ?1"},
      {"document", "SELECT provenance FROM documents WHERE person_identifier = ?1"},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> texts;
  {
    // This scope ends the read access before the texts are parsed, so the conversion and any
    // refusal happen outside it.
    const ReadAccess access = read_access();
    sqlite::Connection& connection = access.connection();
    for (const auto& [kind, sql] : reads) {
      auto select = connection.prepare(sql);
      select.bind(1, identifier);
      std::vector<std::string> provenances;
      while (select.step()) provenances.push_back(select.text(0));
      texts.emplace_back(kind, std::move(provenances));
    }
  }
  ProvenancesByKind items;
  for (auto& [kind, provenances] : texts) {
    std::vector<models::Provenance> values;
    values.reserve(provenances.size());
    for (const auto& text : provenances) values.push_back(models::parse_provenance(text));
    // A kind without rows still gets its entry, with an empty list.
    items.assign(kind, std::move(values));
  }
  return items;
}

// UNION ALL keeps repeated rows, which the count relies on: a person whose own row and two events
// are marked gives three rows and so 3 pieces, where a plain UNION would leave one. Equal counts
// are ordered by identifier, so the list is stable.
std::vector<std::pair<std::string, std::int64_t>> FamilyRepository::pending_review() {
  std::vector<std::pair<std::string, std::int64_t>> pending;
  const ReadAccess access = read_access();
  // Each piece counts for one person: a link for its child, a union for its
  // first partner. One statement, so the counts agree with one another.
  auto select = access.connection().prepare(
      "SELECT person, COUNT(*) AS pieces FROM ("
      "SELECT identifier AS person FROM persons WHERE provenance = :ai "
      "UNION ALL SELECT child_identifier FROM parent_links WHERE provenance = :ai "
      "UNION ALL SELECT first_partner_identifier FROM unions WHERE provenance = :ai "
      "UNION ALL SELECT person_identifier FROM events WHERE provenance = :ai "
      "UNION ALL SELECT person_identifier FROM documents WHERE provenance = :ai"
      ") GROUP BY person ORDER BY pieces DESC, person");
  // SQLite gives a repeated named parameter one index, so this bind serves all five uses of :ai.
  select.bind(1, models::to_value(models::Provenance::AI));
  while (select.step()) pending.emplace_back(select.text(0), select.integer(1));
  return pending;
}

}  // namespace corvanthel::storage::repository
