// Parent links, one at a time, tested against the rules of the family graph
// on the stored tree.
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"

namespace corvanthel::storage::repository {

namespace models = domain::models;
using models::ParentLink;
using models::ParentLinkKind;

namespace {

std::string link_text(std::string_view parent, std::string_view child) {
  std::string text(parent);
  text += " -> ";
  text += child;
  return text;
}

// Holds the database's write lock from the first test of a link to the write
// (which commits it) so that the outside assistant cannot change the tree in
// between; a refusal rolls the empty transaction back, writing nothing.
class WriteLock {
 public:
  explicit WriteLock(sqlite::Connection& connection) : connection_(connection) {
    connection_.execute_script("BEGIN IMMEDIATE");
  }
  ~WriteLock() {
    try {
      connection_.rollback_if_open();
    } catch (...) {
      // The rollback of a transaction that wrote nothing; the error that
      // brought us here is the one worth reporting.
    }
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  sqlite::Connection& connection_;
};

const std::string& filiation_kinds() {
  static const std::string kinds = "('" + std::string(models::to_value(ParentLinkKind::BIOLOGICAL)) + "', '" +
                                   std::string(models::to_value(ParentLinkKind::ADOPTIVE)) + "')";
  return kinds;
}

// A new filiation link makes a cycle when a filiation path leads from the
// child down to the parent. The links that could form one are read from the
// smaller side: the child's descendants when they are at most this many (a
// child being attached seldom has many), else the parent's ancestors (which,
// deep in a collapsed pedigree, are thousands).
constexpr std::int64_t FEW_DESCENDANTS = 256;

// The filiation walk from `start`, down (to children) or up (to parents),
// leaving out the stored link of the pair ?2 -> ?3.
std::string walk(bool down) {
  const char* from = down ? "parent_identifier" : "child_identifier";
  const char* to = down ? "child_identifier" : "parent_identifier";
  return std::string("WITH RECURSIVE walked (identifier) AS (SELECT ?1 UNION SELECT l.") + to +
         " FROM parent_links AS l JOIN walked ON l." + from + " = walked.identifier WHERE l.kind IN " +
         filiation_kinds() + " AND NOT (l.parent_identifier = ?2 AND l.child_identifier = ?3)";
}

bool has_few_descendants(sqlite::Connection& connection, const ParentLink& link, const std::string& excluded_parent,
                         const std::string& excluded_child) {
  static const std::string sql = walk(true) + " LIMIT ?4) SELECT count(*) FROM walked";
  auto count = connection.prepare(sql);
  count.bind(1, link.child_identifier())
      .bind(2, excluded_parent)
      .bind(3, excluded_child)
      .bind(4, FEW_DESCENDANTS + 1);
  count.step();
  return count.integer(0) <= FEW_DESCENDANTS;
}

// The stored links that the rules of a new link look at, as a small graph:
// every link into the child (a second link, the biological parents) and the
// filiation links that a cycle would use: those below the child, or those
// above the parent. The stored link of the pair `excluded` (a change of kind)
// is left out, as if the link were new. The rules are the graph's own, tested
// on these links only, so that a link costs its neighbourhood rather than a
// load of the whole tree.
domain::graph::FamilyGraph neighbourhood_of(sqlite::Connection& connection, const ParentLink& link,
                                            bool excluded) {
  const std::string none;
  const std::string& excluded_parent = excluded ? link.parent_identifier() : none;
  const std::string& excluded_child = excluded ? link.child_identifier() : none;
  // UNION: a link both on a walk and into the child counts once.
  static const std::string tail = " UNION SELECT parent_identifier, child_identifier, kind, provenance "
                                  "FROM parent_links WHERE child_identifier = ?4";
  static const std::string below = walk(true) +
                                   ") SELECT parent_identifier, child_identifier, kind, provenance FROM parent_links "
                                   "WHERE parent_identifier IN (SELECT identifier FROM walked) AND kind IN " +
                                   filiation_kinds() + tail;
  static const std::string above = walk(false) +
                                   ") SELECT parent_identifier, child_identifier, kind, provenance FROM parent_links "
                                   "WHERE child_identifier IN (SELECT identifier FROM walked) AND kind IN " +
                                   filiation_kinds() + tail;
  const bool down = has_few_descendants(connection, link, excluded_parent, excluded_child);
  auto select = connection.prepare(down ? below : above);
  select.bind(1, down ? link.child_identifier() : link.parent_identifier())
      .bind(2, excluded_parent)
      .bind(3, excluded_child)
      .bind(4, link.child_identifier());
  std::vector<ParentLink> links;
  while (select.step()) {
    if (excluded && select.text_view(0) == excluded_parent && select.text_view(1) == excluded_child) {
      continue;
    }
    links.emplace_back(select.text(0), select.text(1), models::parse_parent_link_kind(select.text_view(2)),
                       models::parse_provenance(select.text_view(3)));
  }
  return domain::graph::FamilyGraph::build(std::vector<std::pair<std::string, models::Gender>>{},
                                           std::move(links), std::vector<models::Union>{});
}

}  // namespace

ParentLink FamilyRepository::get_parent_link(const std::string& parent_identifier,
                                             const std::string& child_identifier) {
  std::optional<std::pair<std::string, std::string>> stored;
  {
    const ReadAccess access = read_access();
    auto select = access.connection().prepare(
        "SELECT kind, provenance FROM parent_links "
        "WHERE parent_identifier = ? AND child_identifier = ?");
    select.bind(1, parent_identifier).bind(2, child_identifier);
    if (select.step()) stored.emplace(select.text(0), select.text(1));
  }
  if (!stored) throw support::NotFoundError(link_text(parent_identifier, child_identifier));
  return ParentLink(parent_identifier, child_identifier,
                    models::parse_parent_link_kind(stored->first),
                    models::parse_provenance(stored->second));
}

ParentLink FamilyRepository::add_parent_link(const ParentLink& link, const std::function<void()>& before_commit) {
  std::lock_guard guard(lock_);
  sqlite::Connection& connection = open_connection();
  if (in_transaction_) throw std::logic_error("transaction imbriquée");
  end_snapshot_read();
  WriteLock write_lock(connection);
  get_person(link.parent_identifier());
  get_person(link.child_identifier());
  neighbourhood_of(connection, link, false).check_new_parent_link(link);
  transaction([&](sqlite::Connection& writer) {
    writer
        .prepare(
            "INSERT INTO parent_links (parent_identifier, child_identifier, kind, provenance) "
            "VALUES (?, ?, ?, ?)")
        .bind(1, link.parent_identifier())
        .bind(2, link.child_identifier())
        .bind(3, models::to_value(link.kind()))
        .bind(4, models::to_value(link.provenance()))
        .run();
    if (before_commit) before_commit();
  });
  return link;
}

ParentLink FamilyRepository::update_parent_link(const ParentLink& link,
                                                const std::function<void()>& before_commit) {
  std::lock_guard guard(lock_);
  sqlite::Connection& connection = open_connection();
  if (in_transaction_) throw std::logic_error("transaction imbriquée");
  const std::string missing = link_text(link.parent_identifier(), link.child_identifier());
  end_snapshot_read();
  WriteLock write_lock(connection);
  {
    auto select = connection.prepare(
        "SELECT 1 FROM parent_links WHERE parent_identifier = ? AND child_identifier = ?");
    select.bind(1, link.parent_identifier()).bind(2, link.child_identifier());
    if (!select.step()) throw support::NotFoundError(missing);
  }
  neighbourhood_of(connection, link, true).check_new_parent_link(link);
  transaction([&](sqlite::Connection& writer) {
    writer
        .prepare(
            "UPDATE parent_links SET kind = ? WHERE parent_identifier = ? AND child_identifier = ?")
        .bind(1, models::to_value(link.kind()))
        .bind(2, link.parent_identifier())
        .bind(3, link.child_identifier())
        .run();
    // Reporting success for a row that has gone would hide a lost change.
    if (writer.changes() == 0) throw support::NotFoundError(missing);
    if (before_commit) before_commit();
  });
  return link;
}

void FamilyRepository::remove_parent_link(const std::string& parent_identifier, const std::string& child_identifier,
                                          const std::function<void()>& before_commit) {
  transaction([&](sqlite::Connection& connection) {
    connection
        .prepare("DELETE FROM parent_links WHERE parent_identifier = ? AND child_identifier = ?")
        .bind(1, parent_identifier)
        .bind(2, child_identifier)
        .run();
    if (connection.changes() == 0) {
      throw support::NotFoundError(link_text(parent_identifier, child_identifier));
    }
    if (before_commit) before_commit();
  });
}

}  // namespace corvanthel::storage::repository
