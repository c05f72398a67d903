// The persons, family and events routers over real loopback HTTP, on a real
// profile of a profile manager in a temporary data directory, with builders
// of stored persons and readers of the person page's answers.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/events.hpp"
#include "corvanthel/api/family.hpp"
#include "corvanthel/api/persons.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/http/json.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "tests/api/borrowed_state.hpp"
#include "tests/api/loopback_application.hpp"
#include "tests/fixtures/family.hpp"
#include "tests/storage/repository_fixture.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace corvanthel::testing {

// Runs `action` on another connection as soon as a read snapshot of the
// repository has fixed its state: at the first statement, on the repository's
// connection or on the read connection that the next read snapshot takes,
// after a "PRAGMA data_version" of the repository's connection that finds the
// reader already in its read transaction (the check that no commit fell
// between the two). Every read of the page or answer comes after the commit.
class CommitAfterStateCheck {
 public:
  CommitAfterStateCheck(storage::repository::FamilyRepository& repository, std::function<void()> action)
      : handle_(repo::FamilyRepositoryTest::handle(repository)),
        reader_(repo::FamilyRepositoryTest::next_snapshot_reader(repository)),
        action_(std::move(action)) {
    sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT, &CommitAfterStateCheck::trace, this);
    sqlite3_trace_v2(reader_, SQLITE_TRACE_STMT, &CommitAfterStateCheck::trace, this);
  }
  ~CommitAfterStateCheck() {
    sqlite3_trace_v2(handle_, 0, nullptr, nullptr);
    sqlite3_trace_v2(reader_, 0, nullptr, nullptr);
  }
  bool fired() const { return fired_; }

 private:
  static int trace(unsigned, void* self_pointer, void* statement, void*) {
    auto* self = static_cast<CommitAfterStateCheck*>(self_pointer);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    const std::string_view text = sql != nullptr ? sql : "";
    if (self->fired_) return 0;
    if (text.starts_with("PRAGMA data_version")) {
      self->armed_ = self->armed_ || sqlite3_get_autocommit(self->reader_) == 0;
    } else if (self->armed_) {
      self->fired_ = true;
      self->action_();
    }
    return 0;
  }

  sqlite3* handle_;
  sqlite3* reader_;
  std::function<void()> action_;
  bool armed_ = false;
  bool fired_ = false;
};

class FamilyApplication : public ::testing::Test {
 protected:
  using Gender = domain::models::Gender;

  void SetUp() override {
    profiles_ = std::make_unique<storage::profiles::ProfileManager>(data_.path());
    profile_ = profiles_->list_profiles().front().identifier;
    repository_ = profiles_->repository(profile_);
    state_ = borrowed_state(profiles_.get());
    server_.application().include_router(api::persons::router(state_));
    server_.application().include_router(api::family::router(state_));
    server_.application().include_router(api::events::router(state_));
    server_.start();
  }

  void TearDown() override {
    server_.stop();
    repository_.reset();
    profiles_->close();
  }

  storage::repository::FamilyRepository& repository() { return *repository_; }
  const std::string& profile() const { return profile_; }
  std::string base_url() const { return "/api/profiles/" + profile_; }
  // The profile's path followed by `tail`.
  std::string path(std::string_view tail) const { return base_url() + std::string(tail); }
  LoopbackApplication& server() { return server_; }

  // Stores a person named after a short test name (its identifier is id(name)).
  domain::models::Person add(std::string_view name, std::string first_name, std::string last_name,
                             Gender gender = Gender::UNKNOWN,
                             std::optional<domain::models::PartialDate> birth = std::nullopt,
                             std::optional<domain::models::PartialDate> death = std::nullopt) {
    return repository().add_person(domain::models::Person(domain::models::PersonFields{
        .first_name = std::move(first_name),
        .last_name = std::move(last_name),
        .identifier = id(name),
        .gender = gender,
        .birth = domain::models::LifeEvent(birth),
        .death = domain::models::LifeEvent(death)}));
  }
  void link(std::string_view parent, std::string_view child,
            domain::models::ParentLinkKind kind = domain::models::ParentLinkKind::BIOLOGICAL) {
    repository().add_parent_link(domain::models::ParentLink(id(parent), id(child), kind));
  }
  domain::models::Union unite(std::string_view union_name, std::string_view first, std::string_view second,
                              domain::models::UnionKind kind,
                              std::optional<domain::models::UnionEndReason> end_reason = std::nullopt) {
    return repository().add_union(domain::models::Union(domain::models::UnionFields{
        .first_partner_identifier = id(first),
        .second_partner_identifier = id(second),
        .identifier = id(union_name),
        .kind = kind,
        .end_reason = end_reason}));
  }

  // Three generations: Henri and Louise (married until his death), their
  // children Paul and Anne; Paul divorced from Marie (mother of Léa, dead
  // when Léa was ten) and married again to Claire (mother of Hugo); Tom
  // adopted by Paul; Nina fostered by Claire and in the care of her guardian
  // Anne; Léa in a civil partnership with Sami.
  void add_three_generations() {
    using domain::models::ParentLinkKind;
    using domain::models::UnionEndReason;
    using domain::models::UnionKind;
    add("henri", "Henri", "Morel", Gender::MALE, year(1920));
    add("louise", "Louise", "Morel", Gender::FEMALE, year(1922));
    add("paul", "Paul", "Morel", Gender::MALE, year(1950));
    add("anne", "Anne", "Morel", Gender::FEMALE, year(1953));
    add("marie", "Marie", "Roux", Gender::FEMALE, year(1951), year(1985));
    add("claire", "Claire", "Vidal", Gender::FEMALE, year(1955));
    add("lea", "Léa", "Morel", Gender::FEMALE, day(1975, 3, 2));
    add("hugo", "Hugo", "Morel", Gender::MALE, year(1990));
    add("tom", "Tom", "Morel", Gender::MALE, year(1980));
    add("nina", "Nina", "Petit", Gender::FEMALE, year(1995));
    add("sami", "Sami", "Haddad", Gender::MALE, year(1974));
    link("henri", "paul");
    link("louise", "paul");
    link("henri", "anne");
    link("louise", "anne");
    link("paul", "lea");
    link("marie", "lea");
    link("paul", "hugo");
    link("claire", "hugo");
    link("paul", "tom", ParentLinkKind::ADOPTIVE);
    link("claire", "nina", ParentLinkKind::FOSTER);
    link("anne", "nina", ParentLinkKind::GUARDIAN);
    unite("u1", "henri", "louise", UnionKind::MARRIAGE, UnionEndReason::DEATH);
    unite("u2", "paul", "marie", UnionKind::MARRIAGE, UnionEndReason::DIVORCE);
    unite("u3", "paul", "claire", UnionKind::MARRIAGE);
    unite("u4", "lea", "sami", UnionKind::CIVIL_PARTNERSHIP);
  }

  // The SQLite file of the profile, for a second connection (the assistant).
  std::filesystem::path database_path() const {
    return data_.path() / "profiles" / profile_ / "corvanthel.sqlite3";
  }

  // The parsed answer of a GET that must succeed.
  http::JsonValue get_json(const std::string& target) {
    auto result = server_.get(target);
    EXPECT_TRUE(result);
    if (!result) return {};
    EXPECT_EQ(result->status, 200) << result->body;
    auto parsed = http::parse_json(result->body);
    EXPECT_TRUE(parsed.has_value()) << result->body;
    return parsed ? *parsed : http::JsonValue{};
  }
  http::JsonValue page(std::string_view name) { return get_json(path("/persons/" + id(name))); }

  // "first name|label|kind" for each entry of a list of the page (kind left
  // out when null).
  static std::vector<std::string> entries(const http::JsonValue& page, std::string_view field) {
    std::vector<std::string> lines;
    const http::JsonValue* list = page.find(field);
    if (list == nullptr || !list->is_array()) return {"no list " + std::string(field)};
    for (const http::JsonValue& entry : list->as_array()) {
      const http::JsonValue* person = entry.find("person");
      if (person == nullptr) person = entry.find("partner");
      std::string line = person->find("first_name")->as_string() + "|" + entry.find("label")->as_string();
      const http::JsonValue* kind = entry.find("kind");
      if (kind != nullptr && !kind->is_null()) line += "|" + kind->as_string();
      lines.push_back(std::move(line));
    }
    return lines;
  }

  TemporaryDirectory data_;
  std::unique_ptr<storage::profiles::ProfileManager> profiles_;
  std::string profile_;
  std::shared_ptr<storage::repository::FamilyRepository> repository_;
  api::dependencies::ApplicationState state_;
  LoopbackApplication server_;
};

}  // namespace corvanthel::testing
