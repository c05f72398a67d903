/*
 * Binds parameters so that SQLite reads each text from the caller's memory; the vector form sends
 * strings through the single-text form and leaves other types to Statement::bind.
 */
#include "corvanthel/storage/sqlite_in_place.hpp"

#include <sqlite3.h>

#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::storage::sqlite {

void bind_in_place(Statement& statement, int index, std::string_view text) {
  // Pure ASCII is already valid UTF-8, so only a text with a byte of 0x80 or more pays for the
  // full check.
  bool ascii = true;
  for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (!ascii && !support::is_valid_utf8(text)) throw support::ValueError("Texte UTF-8 invalide.");
  int code = sqlite3_bind_text64(statement.handle(), index, text.data(), text.size(), SQLITE_STATIC,
                                 SQLITE_UTF8);
  if (code != SQLITE_OK) {
    sqlite3* database = sqlite3_db_handle(statement.handle());
    throw DatabaseError(database != nullptr ? sqlite3_errmsg(database) : sqlite3_errstr(code),
                        code & 0xff, database != nullptr ? sqlite3_extended_errcode(database) : code);
  }
}

void bind_all_in_place(Statement& statement, const std::vector<Value>& values, int first_index) {
  int index = first_index;
  for (const auto& value : values) {
    // A pointer into the vector, not a copy: a local string would be gone before SQLite reads it.
    if (const auto* text = std::get_if<std::string>(&value)) {
      bind_in_place(statement, index++, *text);
    } else {
      statement.bind(index++, value);
    }
  }
}

}  // namespace corvanthel::storage::sqlite
