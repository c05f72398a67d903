// A profile manager in a temporary data directory with the graph, map and
// dashboard routers served over real loopback HTTP, the first profile's
// repository at hand to write the tree, and readers of the JSON answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "corvanthel/api/dependencies.hpp"
#include "corvanthel/api/family_map.hpp"
#include "corvanthel/api/graph.hpp"
#include "corvanthel/api/overview.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/geocoding.hpp"
#include "corvanthel/http/gzip.hpp"
#include "corvanthel/http/json.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "tests/api/borrowed_state.hpp"
#include "tests/api/loopback_application.hpp"
#include "tests/fixtures/family.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace corvanthel::testing {

// A geocoder that must never be asked.
class UnusedGeocoder : public geocoding::Geocoder {
 public:
  std::optional<geocoding::GeocodeResult> search(const std::string& query) override {
    ADD_FAILURE() << "the geocoder was asked for " << query;
    return std::nullopt;
  }
};

// What the tests set of a person; the first name defaults to the short test
// name, the last name to "Martin".
struct PersonFacts {
  std::string first_name{};
  std::string last_name{};
  domain::models::Gender gender = domain::models::Gender::UNKNOWN;
  domain::models::VitalStatus vital_status = domain::models::VitalStatus::UNKNOWN;
  domain::models::LifeEvent birth{};
  domain::models::LifeEvent death{};
};

class WholeProfileRoutes : public ::testing::Test {
 protected:
  // Serves the three routers with `geocoder` (the unused one when null).
  void serve(geocoding::Geocoder* geocoder = nullptr) {
    profiles_ = std::make_unique<storage::profiles::ProfileManager>(data_.path());
    profile_ = profiles_->list_profiles().front().identifier;
    state_ = borrowed_state(profiles_.get(), geocoder != nullptr ? geocoder : &unused_);
    http::Application& application = loopback_.application();
    application.include_router(api::graph::router(state_));
    application.include_router(api::family_map::router(state_));
    application.include_router(api::overview::router(state_));
    loopback_.start();
  }
  void SetUp() override { serve(); }
  void TearDown() override { loopback_.stop(); }

  storage::repository::FamilyRepository& repository() { return *profiles_->repository(profile_); }
  const std::string& profile() const { return profile_; }
  std::string base_url() const { return "/api/profiles/" + profile_; }
  std::string path(std::string_view tail) const { return base_url() + std::string(tail); }

  domain::models::Person add(std::string_view name, PersonFacts facts = {}) {
    domain::models::PersonFields fields{
        .first_name = facts.first_name.empty() ? std::string(name) : facts.first_name,
        .last_name = facts.last_name.empty() ? std::string("Martin") : facts.last_name,
        .identifier = id(name),
        .gender = facts.gender,
        .vital_status = facts.vital_status,
        .birth = facts.birth,
        .death = facts.death};
    return repository().add_person(domain::models::Person(std::move(fields)));
  }
  void link(std::string_view parent, std::string_view child,
            domain::models::ParentLinkKind kind = domain::models::ParentLinkKind::BIOLOGICAL,
            domain::models::Provenance provenance = domain::models::Provenance::USER) {
    repository().add_parent_link(domain::models::ParentLink(id(parent), id(child), kind, provenance));
  }
  domain::models::Union unite(std::string_view first, std::string_view second, std::string_view name,
                              domain::models::LifeEvent start = domain::models::LifeEvent()) {
    return repository().add_union(domain::models::Union(domain::models::UnionFields{
        .first_partner_identifier = id(first), .second_partner_identifier = id(second),
        .identifier = id(name), .start = std::move(start)}));
  }

  // The answer's status and parsed JSON body (null when it is not JSON).
  struct Answer {
    int status = 0;
    http::JsonValue body;
    std::string text;
  };
  Answer answer_of(const httplib::Result& result) {
    if (!result) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    Answer answer{result->status, {}, result->body};
    if (auto parsed = http::parse_json(result->body)) answer.body = std::move(*parsed);
    return answer;
  }
  Answer get(std::string_view tail) { return answer_of(loopback_.get(path(tail))); }
  Answer post(std::string_view tail, const std::string& json) { return answer_of(loopback_.post(path(tail), json)); }
  Answer put(std::string_view tail, const std::string& json) { return answer_of(loopback_.put(path(tail), json)); }

  LoopbackApplication& loopback() { return loopback_; }
  // The data directory, for a second manager opened on the same profiles.
  const std::filesystem::path& data_directory() const { return data_.path(); }

 private:
  TemporaryDirectory data_;
  std::unique_ptr<storage::profiles::ProfileManager> profiles_;
  std::string profile_;
  UnusedGeocoder unused_;
  api::dependencies::ApplicationState state_;
  LoopbackApplication loopback_;
};

// Members of a JSON object, an array element, a text: short readers for tests.
inline const http::JsonValue& member(const http::JsonValue& value, std::string_view key) {
  static const http::JsonValue absent;
  const http::JsonValue* found = value.find(key);
  return found != nullptr ? *found : absent;
}
inline std::string text_of(const http::JsonValue& value) {
  return value.is_string() ? value.as_string() : http::to_json(value);
}

}  // namespace corvanthel::testing
