// Binding texts without copying them.
//
// Statement::bind hands SQLite a copy of every text, which is the safe rule
// for a value that may not outlive the call. Writers that bind many rows from
// values they keep alive until the statement is stepped and reset (a row of
// a person, its professions) let SQLite read the texts in place instead.
#pragma once

#include <string_view>
#include <vector>

#include "corvanthel/storage/sqlite.hpp"

namespace corvanthel::storage::sqlite {

// Binds `text`, which must stay alive and unchanged until the statement is
// reset, rebound or destroyed. Refuses text that is not valid UTF-8 with
// support::ValueError, as Statement::bind does.
void bind_in_place(Statement& statement, int index, std::string_view text);
// Binds values to the parameters first_index.., texts in place (same rule
// for the vector), the others as Statement::bind does.
void bind_all_in_place(Statement& statement, const std::vector<Value>& values, int first_index = 1);

}  // namespace corvanthel::storage::sqlite
