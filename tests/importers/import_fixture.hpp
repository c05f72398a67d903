// A profile for the import tests: its database and file store in a fresh
// temporary directory, and what the tests read of them (a dump of every
// table, the names of the stored files).
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/repository.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace corvanthel::testing {

class ImportProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    database_path_ = directory_.path() / "corvanthel.sqlite3";
    repository_ = std::make_unique<storage::repository::FamilyRepository>(
        storage::database::open_database(database_path_));
    file_store_ = std::make_unique<storage::files::FileStore>(directory_.path() / "files");
  }
  void TearDown() override { repository_.reset(); }

  storage::repository::FamilyRepository& repository() { return *repository_; }
  storage::files::FileStore& file_store() { return *file_store_; }
  const std::filesystem::path& database_path() const { return database_path_; }

  // Every row of every table, read through a connection of its own.
  std::string dump() const {
    sqlite3* connection = nullptr;
    sqlite3_open_v2(database_path_.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr);
    std::vector<std::string> tables;
    std::ostringstream out;
    auto each = [&](const std::string& sql, auto&& row) {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr);
      while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
      sqlite3_finalize(statement);
    };
    each("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", [&](sqlite3_stmt* s) {
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    });
    for (const std::string& table : tables) {
      out << "[" << table << "]\n";
      each("SELECT * FROM \"" + table + "\"", [&](sqlite3_stmt* s) {
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          const unsigned char* text = sqlite3_column_text(s, i);
          out << (text ? reinterpret_cast<const char*>(text) : "NULL") << "|";
        }
        out << "\n";
      });
    }
    sqlite3_close(connection);
    return out.str();
  }

  // The names of the stored files, sorted.
  std::vector<std::string> stored_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file_store_->directory))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A statement run on the profile database through a connection of its own.
  void execute(const std::string& sql) const {
    sqlite3* connection = nullptr;
    sqlite3_open(database_path_.c_str(), &connection);
    char* error = nullptr;
    sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &error);
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(connection);
    ASSERT_EQ(message, "");
  }

 private:
  TemporaryDirectory directory_;
  std::filesystem::path database_path_;
  std::unique_ptr<storage::repository::FamilyRepository> repository_;
  std::unique_ptr<storage::files::FileStore> file_store_;
};

// Lines joined by line feeds, with a final one.
inline std::string gedcom_text(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

}  // namespace corvanthel::testing
