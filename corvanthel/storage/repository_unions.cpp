// Unions: the row form and the operations on one union.
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/repository_rows.hpp"

namespace corvanthel::storage::repository {

namespace models = domain::models;
using models::Union;

namespace {

// Built at the first call and then reused, as a prepared statement is looked up by its exact text.
const std::string& insert_union_sql() {
  static const std::string sql = detail::insert_sql("unions", UNION_COLUMNS);
  return sql;
}

// Columns 2 to 23: neither the identifier nor provenance and kept lines,
// which only the review (provenance) and an insertion write.
const std::string& update_union_sql() {
  static const std::string sql =
      "UPDATE unions SET " +
      detail::joined_columns(UNION_COLUMNS, 1, UNION_COLUMNS.size() - 2, " = ?") +
      " WHERE identifier = ?";
  return sql;
}

// The key under which the ages of a union are refreshed and forgotten; update and removal must
// build it alike.
std::string union_reference(std::string_view identifier) {
  return "union:" + std::string(identifier);
}

}  // namespace

Union FamilyRepository::add_union(const Union& union_record) {
  const std::string& sql = insert_union_sql();
  // Held from the partner checks to the end of the write, so that another holder of this lock
  // cannot act between them.
  std::lock_guard guard(lock_);
  // The checks read the latest state, which the write commits on.
  end_snapshot_read();
  get_person(union_record.first_partner_identifier());
  get_person(union_record.second_partner_identifier());
  transaction([&](sqlite::Connection& connection) {
    connection.prepare(sql).bind_all(detail::union_values(union_record)).run();
  });
  return union_record;
}

Union FamilyRepository::get_union(const std::string& identifier) {
  // Filled inside the block, so that the statement and the read access are released before the
  // record is converted. It stays empty when no row matches.
  std::optional<detail::StoredUnion> stored;
  {
    const ReadAccess access = read_access();
    auto select =
        access.connection().prepare(detail::select_sql("unions", UNION_COLUMNS) + " WHERE identifier = ?");
    select.bind(1, identifier);
    if (select.step()) stored = detail::UnionRowReader(select).read(select);
  }
  if (!stored) throw support::NotFoundError(identifier);
  return detail::union_from_stored(std::move(*stored));
}

Union FamilyRepository::update_union(const Union& union_record) {
  const std::string& sql = update_union_sql();
  std::lock_guard guard(lock_);
  // The checks read the latest state, which the write commits on.
  end_snapshot_read();
  get_person(union_record.first_partner_identifier());
  get_person(union_record.second_partner_identifier());
  transaction([&](sqlite::Connection& connection) {
    auto values = detail::union_values(union_record);
    auto update = connection.prepare(sql);
    // Leaves out the identifier in front and the last two values. With 25 values, assigned is 22:
    // parameters 1 to 22 take values[1] to values[22], and parameter 23 the identifier.
    const int assigned = static_cast<int>(values.size()) - 3;
    for (int i = 0; i < assigned; ++i) update.bind(i + 1, values[static_cast<std::size_t>(i) + 1]);
    update.bind(assigned + 1, union_record.identifier());
    update.run();
    // SQLite counts matched rows even when nothing differs, so 0 means an unknown identifier. Read
    // before refresh_ages, as a write there would replace the count.
    if (connection.changes() == 0) throw support::NotFoundError(union_record.identifier());
    detail::refresh_ages(connection, union_reference(union_record.identifier()));
  });
  return union_record;
}

void FamilyRepository::remove_union(const std::string& identifier) {
  transaction([&](sqlite::Connection& connection) {
    detail::forget_ages(connection, {union_reference(identifier)});
    connection.prepare("DELETE FROM unions WHERE identifier = ?").bind(1, identifier).run();
    // Read straight after the DELETE, whose count it needs.
    if (connection.changes() == 0) throw support::NotFoundError(identifier);
  });
}

}  // namespace corvanthel::storage::repository
