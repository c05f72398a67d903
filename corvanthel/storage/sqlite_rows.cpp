/*
 * Flattens statement rows into two buffers: one cell per column in cells_, and the bytes of all
 * texts end to end in bytes_. The constructor fixes the column count and names, append adds the
 * row the statement stands on, and Row finds a value at its first cell plus the column. Text views
 * point into bytes_, so they hold only while the block lives and no further row is appended.
 */
#include "corvanthel/storage/sqlite_rows.hpp"

#include <sqlite3.h>

#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::storage::sqlite {

CopiedRows::CopiedRows(const Statement& statement, std::size_t expected_rows)
    : columns_(static_cast<std::size_t>(statement.column_count())) {
  auto names = std::make_shared<std::vector<std::string>>();
  for (std::size_t column = 0; column < columns_; ++column) {
    names->push_back(statement.column_name(static_cast<int>(column)));
  }
  names_ = std::move(names);
  // Reserves cells only, e.g. 1000 rows of 5 columns give 5000; bytes_ grows as texts arrive.
  cells_.reserve(expected_rows * columns_);
}

void CopiedRows::append(const Statement& statement) {
  sqlite3_stmt* handle = statement.handle();
  for (std::size_t column = 0; column < columns_; ++column) {
    const int c = static_cast<int>(column);
    Cell cell{};
    // The type is read before the value, because SQLite leaves it undefined once a column call has
    // converted the value.
    cell.type = static_cast<std::uint32_t>(sqlite3_column_type(handle, c));
    switch (cell.type) {
      case SQLITE_INTEGER: cell.integer = sqlite3_column_int64(handle, c); break;
      case SQLITE_FLOAT: cell.real = sqlite3_column_double(handle, c); break;
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, c));
        // Asked after sqlite3_column_text, so that the length is that of the UTF-8 form just
        // returned.
        const auto length = static_cast<std::size_t>(sqlite3_column_bytes(handle, c));
        // An offset stays right when bytes_ reallocates, where a pointer would not: "Ana" then
        // "Luc" get offsets 0 and 3.
        cell.offset = bytes_.size();
        cell.length = static_cast<std::uint32_t>(length);
        if (length > 0) bytes_.append(text, length);
        break;
      }
      default: break;  // NULL, or a BLOB that every read refuses by its type
    }
    // Pushed for NULL too, so row 2 of 5 columns starts at cell 10.
    cells_.push_back(cell);
  }
  ++rows_;
}

std::string CopiedRows::Row::column_name(int column) const {
  return (*rows_->names_)[static_cast<std::size_t>(column)];
}

std::string CopiedRows::Row::describe_column(int column) const {
  return "colonne " + column_name(column) + " : valeur " +
         detail::column_type_name(static_cast<int>(rows_->cells_[first_cell_ + column].type));
}

bool CopiedRows::Row::is_null(int column) const {
  return rows_->cells_[first_cell_ + column].type == SQLITE_NULL;
}

std::optional<std::int64_t> CopiedRows::Row::optional_integer(int column) const {
  const Cell& cell = rows_->cells_[first_cell_ + column];
  if (cell.type == SQLITE_NULL) return std::nullopt;
  if (cell.type != SQLITE_INTEGER) {
    throw support::ValueError(describe_column(column) + " au lieu d'un entier");
  }
  return cell.integer;
}

std::int64_t CopiedRows::Row::integer(int column) const {
  auto value = optional_integer(column);
  // Only NULL arrives here empty; other wrong types have already thrown.
  if (!value) throw support::ValueError(describe_column(column) + " au lieu d'un entier");
  return *value;
}

std::optional<double> CopiedRows::Row::optional_real(int column) const {
  const Cell& cell = rows_->cells_[first_cell_ + column];
  if (cell.type == SQLITE_NULL) return std::nullopt;
  // Integers are accepted as reals; beyond 2^53 in magnitude they may be rounded.
  if (cell.type == SQLITE_INTEGER) return static_cast<double>(cell.integer);
  if (cell.type != SQLITE_FLOAT) {
    throw support::ValueError(describe_column(column) + " au lieu d'un réel");
  }
  return cell.real;
}

std::optional<std::string_view> CopiedRows::Row::optional_text_view(int column) const {
  const Cell& cell = rows_->cells_[first_cell_ + column];
  if (cell.type == SQLITE_NULL) return std::nullopt;
  if (cell.type != SQLITE_TEXT) {
    throw support::ValueError(describe_column(column) + " au lieu d'un texte");
  }
  std::string_view value(rows_->bytes_.data() + cell.offset, cell.length);
  // Checked at each read, not in append, so an invalid text fails only when its column is read.
  if (!detail::is_stored_utf8(value)) {
    throw support::ValueError("colonne " + column_name(column) + " : texte UTF-8 invalide");
  }
  return value;
}

std::string_view CopiedRows::Row::text_view(int column) const {
  auto value = optional_text_view(column);
  if (!value) throw support::ValueError(describe_column(column) + " au lieu d'un texte");
  return *value;
}

std::optional<std::string> CopiedRows::Row::optional_text(int column) const {
  std::optional<std::string> text;
  // Copies the bytes, so the result may outlive the block, unlike the view.
  if (auto value = optional_text_view(column)) text.emplace(*value);
  return text;
}

std::string CopiedRows::Row::text(int column) const { return std::string(text_view(column)); }

}  // namespace corvanthel::storage::sqlite
