// The changes of this repository's own writes, noted row by row, that let
// the kept values of earlier states be brought up to date.
// The system SQLite is built with the pre-update hook; its header declares
// the hook only on request.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <stdexcept>

#include "corvanthel/storage/repository.hpp"

namespace corvanthel::storage::repository {

namespace {

// The tables whose rows name persons, and the columns that do.
struct PersonColumns {
  std::string_view table;
  std::vector<std::string_view> columns;
};
const std::vector<PersonColumns>& tracked_person_columns() {
  static const std::vector<PersonColumns> tables{
      {"persons", {"identifier"}},
      {"professions", {"person_identifier"}},
      {"person_situations", {"person_identifier"}},
      {"parent_links", {"parent_identifier", "child_identifier"}},
      {"unions", {"first_partner_identifier", "second_partner_identifier"}},
      {"documents", {"person_identifier"}},
      {"events", {"person_identifier"}},
      {"external_references", {"person_identifier"}},
  };
  return tables;
}

}  // namespace

int& FamilyRepository::ComputingUnderLock::depth() noexcept {
  thread_local int computing = 0;
  return computing;
}

void FamilyRepository::move_cache_to(const Version& now, const std::vector<std::string_view>& kept) {
  if (values_.state() == now) return;
  std::shared_ptr<StateChanges> changes;
  if (values_.state() && log_known_ && log_base_ == values_.state() && log_end_ == now) {
    changes = std::make_shared<StateChanges>(std::move(logged_changes_));
  }
  logged_changes_ = {};
  log_base_ = now;
  log_end_ = now;
  log_known_ = true;
  values_.move_to(now, std::move(changes), kept);
}

void FamilyRepository::watch_row_changes() {
  if (!person_columns_.empty()) return;
  sqlite::Connection& connection = open_connection();
  for (const auto& tracked : tracked_person_columns()) {
    auto columns = connection.prepare("SELECT cid, name FROM pragma_table_info(?)");
    columns.bind(1, std::string(tracked.table));
    std::vector<int> found;
    while (columns.step()) {
      for (std::string_view wanted : tracked.columns) {
        if (columns.text_view(1) == wanted) found.push_back(static_cast<int>(columns.integer(0)));
      }
    }
    // A table without its columns names nobody that can be followed: its
    // changes are unknown.
    if (found.size() != tracked.columns.size()) found.clear();
    person_columns_.emplace(std::string(tracked.table), std::move(found));
  }
}

void FamilyRepository::begin_changes() {
  transaction_changes_ = {};
  // Without the hook (a persons table without its names), no row is seen.
  transaction_changes_unknown_ = first_name_column_ < 0;
  // Before any cached value there is no log; a log begun during the
  // transaction never matches this mark, and its changes are unknown.
  transaction_start_ = log_end_ ? version() : Version{-1, -1};
}

void FamilyRepository::note_row_change(sqlite3* database, int operation, std::string_view table,
                                       std::int64_t old_rowid, std::int64_t new_rowid) noexcept {
  if (!log_end_ || transaction_changes_unknown_) return;
  try {
    auto found = transaction_changes_.tables.find(table);
    if (found == transaction_changes_.tables.end()) {
      found = transaction_changes_.tables.emplace(std::string(table), TableChanges{}).first;
    }
    TableChanges& changes = found->second;
    if (operation == SQLITE_INSERT) {
      changes.inserted = true;
      changes.inserted_rowids.push_back(new_rowid);
    } else if (operation == SQLITE_UPDATE) {
      changes.updated = true;
      if (old_rowid != new_rowid) {
        changes.deleted = true;
        changes.inserted = true;
        changes.inserted_rowids.push_back(new_rowid);
      }
    } else {
      changes.deleted = true;
    }
    auto columns = person_columns_.find(table);
    if (columns != person_columns_.end()) {
      if (columns->second.empty()) throw std::invalid_argument("columns");
      auto read = [&](bool old_values, int column) {
        sqlite3_value* value = nullptr;
        const int status = old_values ? sqlite3_preupdate_old(database, column, &value)
                                      : sqlite3_preupdate_new(database, column, &value);
        if (status != SQLITE_OK || value == nullptr) throw std::invalid_argument("value");
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
        changes.persons.emplace(bytes != nullptr ? bytes : "",
                                static_cast<std::size_t>(sqlite3_value_bytes(value)));
      };
      for (int column : columns->second) {
        if (operation != SQLITE_INSERT) read(true, column);
        if (operation != SQLITE_DELETE) read(false, column);
      }
    }
    if (++transaction_changes_.rows > StateChanges::MOST_ROWS) throw std::length_error("rows");
  } catch (...) {
    transaction_changes_unknown_ = true;
    transaction_changes_ = {};
  }
}

void FamilyRepository::settle_changes(bool committed) noexcept {
  StateChanges changes = std::exchange(transaction_changes_, {});
  const bool unknown = std::exchange(transaction_changes_unknown_, false);
  if (!log_end_) return;
  try {
    const Version now = version();
    // The log reached the state in which the transaction began, and no
    // other connection committed since.
    if (!log_known_ || *log_end_ != transaction_start_ || now.second != transaction_start_.second) {
      log_known_ = false;
      return;
    }
    if (committed) {
      if (unknown) {
        log_known_ = false;
        return;
      }
      logged_changes_.merge(changes);
      if (logged_changes_.rows > StateChanges::MOST_ROWS) {
        log_known_ = false;
        return;
      }
    } else if (open_connection().in_transaction()) {
      // Not rolled back: what the file holds is unknown.
      log_known_ = false;
      return;
    }
    // The write count moves once the transaction is done.
    log_end_ = Version{now.first + 1, now.second};
  } catch (...) {
    log_known_ = false;
  }
}

}  // namespace corvanthel::storage::repository
