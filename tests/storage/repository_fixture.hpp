// A profile database in a temporary directory, its repository, and a second
// connection to the same file that plays the outside assistant.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/sqlite.hpp"
#include "temporary_directory.hpp"

namespace corvanthel::storage::repository {

// Reaches the private transaction and connection of a repository.
class FamilyRepositoryTest {
 public:
  template <class Body>
  static decltype(auto) transaction(FamilyRepository& repository, Body&& body) {
    return repository.transaction(std::forward<Body>(body));
  }
  // The repository's SQLite handle, for hooks that watch its statements.
  static sqlite3* handle(FamilyRepository& repository) { return repository.connection_->handle(); }
  // The handle of the read connection that the next read snapshot takes
  // (opened into the pool when it holds none), for hooks likewise.
  static sqlite3* next_snapshot_reader(FamilyRepository& repository) {
    std::lock_guard pool(repository.pool_mutex_);
    if (repository.idle_snapshot_readers_.empty()) {
      repository.idle_snapshot_readers_.push_back(
          FamilyRepository::open_snapshot_reader(repository.connection_->file_name()));
    }
    return repository.idle_snapshot_readers_.back().handle();
  }
  // How long a new read snapshot waits at most for the values it names being
  // computed at older states; set before the repository is shared.
  static void set_longest_wait_for_older_values(FamilyRepository& repository,
                                                std::chrono::milliseconds longest) {
    repository.longest_wait_for_older_values_ = longest;
  }
};

}  // namespace corvanthel::storage::repository

namespace corvanthel::testing {

namespace models = domain::models;
namespace repo = storage::repository;

inline std::string identifier_of(int number) {
  std::string text = std::to_string(number);
  return std::string(32 - text.size(), '0') + text;
}

class RepositoryFixture : public ::testing::Test {
 public:
  static models::Person person(int number, std::string first_name = "Jean",
                               std::string last_name = "Dupont") {
    return models::Person(models::PersonFields{.first_name = std::move(first_name),
                                               .last_name = std::move(last_name),
                                               .identifier = identifier_of(number)});
  }

 protected:
  void SetUp() override {
    path_ = directory_.path() / "profile" / "corvanthel.sqlite3";
    repository_ = std::make_unique<repo::FamilyRepository>(storage::database::open_database(path_));
    assistant_.emplace(storage::database::open_database(path_));
  }

  repo::FamilyRepository& repository() { return *repository_; }
  storage::sqlite::Connection& assistant() { return *assistant_; }

  // Runs one statement on the assistant's connection (its own commit).
  void assistant_runs(const std::string& sql) { assistant_->execute_script(sql); }

  std::optional<std::string> assistant_text(const std::string& sql) {
    auto statement = assistant_->prepare_uncached(sql);
    if (!statement.step()) return std::nullopt;
    return statement.optional_text(0);
  }
  std::optional<std::int64_t> assistant_integer(const std::string& sql) {
    auto statement = assistant_->prepare_uncached(sql);
    if (!statement.step()) return std::nullopt;
    return statement.optional_integer(0);
  }

  TemporaryDirectory directory_;
  std::filesystem::path path_;
  std::unique_ptr<repo::FamilyRepository> repository_;
  std::optional<storage::sqlite::Connection> assistant_;
};

}  // namespace corvanthel::testing
