// A real profile manager in a temporary data directory with one profile, the
// routers of a test served over loopback HTTP, the profile's repository, and
// a second SQLite connection to the profile's database that plays the outside
// assistant (its statements are committed at once).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/http/json.hpp"
#include "corvanthel/http/router.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/sqlite.hpp"
#include "tests/api/borrowed_state.hpp"
#include "tests/api/loopback_application.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace corvanthel::testing {

class ProfileRoutesFixture : public ::testing::Test {
 protected:
  using RouterFactory = std::function<http::Router(const api::dependencies::ApplicationState&)>;

  // Serves the routers made by `factories`, in order, on a fresh profile.
  void serve(const std::vector<RouterFactory>& factories) {
    profiles_ = std::make_unique<storage::profiles::ProfileManager>(data_.path());
    profile_ = profiles_->list_profiles().front().identifier;
    state_ = borrowed_state(profiles_.get());
    for (const RouterFactory& factory : factories) server_.application().include_router(factory(state_));
    server_.start();
  }

  void TearDown() override {
    server_.stop();
    assistant_.reset();
    if (profiles_) profiles_->close();
  }

  storage::repository::FamilyRepository& repository() { return *profiles_->repository(profile_); }

  std::filesystem::path database_path() const {
    return data_.path() / storage::profiles::PROFILES_DIRECTORY_NAME / profile_ / "corvanthel.sqlite3";
  }

  // The outside assistant's connection, opened on first use.
  storage::sqlite::Connection& assistant() {
    if (!assistant_) assistant_.emplace(storage::database::open_database(database_path()));
    return *assistant_;
  }
  void assistant_runs(const std::string& sql) { assistant().execute_script(sql); }
  std::optional<std::string> assistant_text(const std::string& sql) {
    auto statement = assistant().prepare_uncached(sql);
    if (!statement.step()) return std::nullopt;
    return statement.optional_text(0);
  }
  std::optional<std::int64_t> assistant_integer(const std::string& sql) {
    auto statement = assistant().prepare_uncached(sql);
    if (!statement.step()) return std::nullopt;
    return statement.optional_integer(0);
  }

  // "/api/profiles/<profile>" followed by `path`.
  std::string under_profile(const std::string& path) const { return "/api/profiles/" + profile_ + path; }

  httplib::Result get(const std::string& path) { return server_.get(under_profile(path)); }
  httplib::Result post(const std::string& path, const std::string& json) {
    return server_.post(under_profile(path), json);
  }

  static http::JsonValue json_of(const httplib::Result& result) {
    auto parsed = http::parse_json(result->body);
    if (!parsed) ADD_FAILURE() << "not JSON: " << result->body;
    return parsed.value_or(http::JsonValue());
  }

  TemporaryDirectory data_;
  std::unique_ptr<storage::profiles::ProfileManager> profiles_;
  api::dependencies::ApplicationState state_;
  std::string profile_;
  std::optional<storage::sqlite::Connection> assistant_;
  LoopbackApplication server_;
};

}  // namespace corvanthel::testing
