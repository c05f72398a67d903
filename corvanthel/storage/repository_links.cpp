// Parent links, one at a time, tested against the rules of the family graph
// on the stored tree.
#include "corvanthel/domain/graph.hpp"
#include "corvanthel/storage/repository.hpp"

namespace corvanthel::storage::repository {

namespace models = domain::models;
using models::ParentLink;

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

}  // namespace

ParentLink FamilyRepository::get_parent_link(const std::string& parent_identifier,
                                             const std::string& child_identifier) {
  std::optional<std::pair<std::string, std::string>> stored;
  {
    std::lock_guard guard(lock_);
    auto select = open_connection().prepare(
        "SELECT kind, provenance FROM parent_links "
        "WHERE parent_identifier = ? AND child_identifier = ?");
    select.bind(1, parent_identifier).bind(2, child_identifier);
    if (select.step()) stored.emplace(select.text(0), select.text(1));
  }
  if (!stored) throw NotFoundError(link_text(parent_identifier, child_identifier));
  return ParentLink(parent_identifier, child_identifier,
                    models::parse_parent_link_kind(stored->first),
                    models::parse_provenance(stored->second));
}

ParentLink FamilyRepository::add_parent_link(const ParentLink& link) {
  std::lock_guard guard(lock_);
  sqlite::Connection& connection = open_connection();
  if (in_transaction_) throw std::logic_error("transaction imbriquée");
  WriteLock write_lock(connection);
  get_person(link.parent_identifier());
  get_person(link.child_identifier());
  // The cached graph is the graph of the stored tree as of now: its state is
  // checked against this repository's writes and every outside commit.
  shared_graph()->check_new_parent_link(link);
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
  });
  return link;
}

ParentLink FamilyRepository::update_parent_link(const ParentLink& link) {
  std::lock_guard guard(lock_);
  sqlite::Connection& connection = open_connection();
  if (in_transaction_) throw std::logic_error("transaction imbriquée");
  const std::string missing = link_text(link.parent_identifier(), link.child_identifier());
  WriteLock write_lock(connection);
  {
    auto select = connection.prepare(
        "SELECT 1 FROM parent_links WHERE parent_identifier = ? AND child_identifier = ?");
    select.bind(1, link.parent_identifier()).bind(2, link.child_identifier());
    if (!select.step()) throw NotFoundError(missing);
  }
  load_graph(std::make_pair(link.parent_identifier(), link.child_identifier()))
      .check_new_parent_link(link);
  transaction([&](sqlite::Connection& writer) {
    writer
        .prepare(
            "UPDATE parent_links SET kind = ? WHERE parent_identifier = ? AND child_identifier = ?")
        .bind(1, models::to_value(link.kind()))
        .bind(2, link.parent_identifier())
        .bind(3, link.child_identifier())
        .run();
    // Reporting success for a row that has gone would hide a lost change.
    if (writer.changes() == 0) throw NotFoundError(missing);
  });
  return link;
}

void FamilyRepository::remove_parent_link(const std::string& parent_identifier,
                                          const std::string& child_identifier) {
  transaction([&](sqlite::Connection& connection) {
    connection
        .prepare("DELETE FROM parent_links WHERE parent_identifier = ? AND child_identifier = ?")
        .bind(1, parent_identifier)
        .bind(2, child_identifier)
        .run();
    if (connection.changes() == 0) {
      throw NotFoundError(link_text(parent_identifier, child_identifier));
    }
  });
}

}  // namespace corvanthel::storage::repository
