// The SQLite file of one family tree (a profile, or a staged graph of the
// graph editor) and the one way in which the system opens it.
//
// The file carries no schema version: its state is the set of columns it
// holds. open_database creates what is missing (tables, indexes, and the
// columns that later versions added, listed in ADDED_COLUMNS) and hands back a
// connection with foreign keys enforced, the WAL journal, a busy timeout and
// the SQL function fold. The format is shared with the outside assistant that
// writes into the same files, so it holds exactly the tables and indexes below
// and nothing of our own.
//
// The returned connection belongs to the caller, who uses it from one thread
// at a time (in the system: wrapped at once in a FamilyRepository).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanthel/storage/sqlite.hpp"

namespace corvanthel::storage::database {

// The twelve base tables and their seven indexes; only base columns, so that
// the script also runs on an older file before any column is added.
extern const std::string SCHEMA;
// The kept top-level GEDCOM records.
extern const std::string GEDCOM_RECORDS_SCHEMA;

// Suffixes of the second date of a dated event ("birth_" + suffix...).
inline constexpr std::array<std::string_view, 3> SECOND_DATE_COLUMNS = {
    "second_year", "second_month", "second_day"};

using ColumnDeclaration = std::pair<std::string, std::string>;
// Added to every file that lacks it: (provenance, "TEXT NOT NULL DEFAULT 'user'").
extern const ColumnDeclaration PROVENANCE_COLUMN;
// Per table, in this order (persons, unions, events, documents, parent_links),
// the columns that the migration adds when they are missing.
extern const std::vector<std::pair<std::string, std::vector<ColumnDeclaration>>> ADDED_COLUMNS;

// Opens the database file at path (":memory:" for a database in memory),
// creating its directory and the file when missing, and brings it up to date.
// Errors of the file system (std::filesystem::filesystem_error) and of SQLite
// (sqlite::DatabaseError) reach the caller; no connection is handed out then.
sqlite::Connection open_database(const std::filesystem::path& path);

// Registers the SQL function fold (deterministic, one argument) on a
// connection: NULL gives NULL, a text its fold_text.
void register_fold_function(sqlite::Connection& connection);

namespace detail {

struct TrailingLink {
  std::optional<std::string> text;  // none when nothing is left before the link
  std::string url;
};
// A document description (valid UTF-8) that ends with a link, split into the
// text before the link and the link. The link is the last word of the
// description (white space at the end left out) from its first "http://" or
// "https://" that at least one character follows; the text is what comes
// before it, without the points and white space that end it, trimmed, and
// none when nothing is left. None when the description does not end with a
// link.
std::optional<TrailingLink> split_trailing_link(std::string_view description);

// True when the file holds every table, index and added column: the schema
// scripts and the migration would change nothing in it.
bool is_up_to_date(sqlite::Connection& connection);
// Brings an older database up to date by adding the columns it lacks.
void add_missing_columns(sqlite::Connection& connection);
// Moves the links ending document descriptions to the new source column.
void move_links_to_sources(sqlite::Connection& connection);

}  // namespace detail

}  // namespace corvanthel::storage::database
