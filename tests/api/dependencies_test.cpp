// The profile prefix and the per-request dependencies over real HTTP, on a
// real profile manager in a temporary data directory.
#include "corvanthel/api/dependencies.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvanthel/api/schemas.hpp"
#include "corvanthel/geocoding.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "tests/api/borrowed_state.hpp"
#include "tests/api/loopback_application.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace http = corvanthel::http;
namespace dependencies = corvanthel::api::dependencies;
namespace schemas = corvanthel::api::schemas;
namespace models = corvanthel::domain::models;
using corvanthel::geocoding::GeocodeResult;

namespace {

// Thirty-two hexadecimal digits, so requests carrying it pass the pattern check and get as far as
// the profile lookup.
const std::string NOBODY = "ffffffffffffffffffffffffffffffff";

// Answers without any network access and puts the query into the display name, so a test can tell
// both that this geocoder was reached and with what text: "Rennes" comes back as "Rennes
// (Rennes)".
class FixedGeocoder : public corvanthel::geocoding::Geocoder {
 public:
  std::optional<GeocodeResult> search(const std::string& query) override {
    return GeocodeResult{48.1, -1.7, "Rennes (" + query + ")"};
  }
};

// Turns an object's identity into text that a JSON answer can carry. Comparing it with an address
// taken in the test works because the handlers run in the same process.
std::string address_of(const void* pointer) { return std::to_string(reinterpret_cast<std::uintptr_t>(pointer)); }

// Serves four small routes whose handlers report what the dependencies gave them. Members are
// destroyed in reverse order of declaration: the server goes first and the temporary directory
// last, after the manager that keeps its data there, so a new member belongs after whatever it
// points to.
class ProfileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    profiles_ = std::make_unique<corvanthel::storage::profiles::ProfileManager>(data_.path());
    // A manager opened on an empty directory already lists one profile; front() relies on that, as
    // it is undefined on an empty list.
    first_ = profiles_->list_profiles().front().identifier;
    second_ = profiles_->create_profile("Branche maternelle").identifier;
    state_ = corvanthel::testing::borrowed_state(profiles_.get(), &geocoder_);

    http::Router router(std::string(dependencies::PROFILE_PREFIX), {"test"});
    router.add({.method = "GET", .path = "/services", .name = "services",
                .handler = [this](http::RequestContext& c) {
                  {
                    // Handlers may run on several server threads at once, and inserting into a set
                    // is not thread-safe. The inner block ends the lock before the geocoder is
                    // called and the answer built.
                    std::lock_guard guard(seen_lock_);
                    seen_repositories_.insert(&dependencies::repository(c));
                  }
                  const auto place = dependencies::geocoder(c).search("Rennes");
                  return http::Response::json(http::JsonObject{
                      {"profile", dependencies::profile_identifier(c)},
                      {"base_url", dependencies::base_url(c)},
                      {"repository", address_of(&dependencies::repository(c))},
                      {"files", dependencies::file_store(c).directory.string()},
                      {"manager", &dependencies::profile_manager(c) == profiles_.get()},
                      {"place", place->display_name}});
                },
                .dependencies = dependencies::profile_route_dependencies(
                    state_, {.repository = true, .file_store = true, .base_url = true, .geocoder = true})});
    // Requests the prefix alone, no repository; this is what lets the route answer for an
    // identifier that belongs to no profile.
    router.add({.method = "GET", .path = "/address", .name = "address",
                .handler = [](http::RequestContext& c) {
                  return http::Response::json(http::JsonObject{{"base_url", dependencies::base_url(c)}});
                },
                .dependencies = dependencies::profile_route_dependencies(state_, {.base_url = true})});
    // Declaring the body type has the JSON checked against the schema before the handler runs, so
    // the handler reads a parsed PersonCreation.
    router.add({.method = "POST", .path = "/persons", .name = "create_person",
                .handler = [](http::RequestContext& c) {
                  const schemas::PersonCreation& input = c.body<schemas::PersonCreation>();
                  models::Person stored = dependencies::repository(c).add_person(models::Person(models::PersonFields{
                      .first_name = input.first_name, .last_name = input.last_name, .identifier = input.identifier}));
                  return http::json_response(schemas::PersonSummary::from_domain(stored, dependencies::base_url(c)), 201);
                },
                .dependencies = dependencies::profile_route_dependencies(state_, {.repository = true, .base_url = true})})
        .body<schemas::PersonCreation>()
        .answer<schemas::PersonSummary>(201);
    router.add({.method = "GET", .path = "/persons/count", .name = "count_persons",
                .handler = [](http::RequestContext& c) {
                  return http::Response::json(http::JsonObject{{"count", dependencies::repository(c).count_persons()}});
                },
                .dependencies = dependencies::profile_route_dependencies(state_, {.repository = true})});
    server_.application().include_router(router);
    server_.start();
  }

  // The server stops before the manager closes; the other way round, a running handler could still
  // be using a repository of a closed manager.
  void TearDown() override {
    server_.stop();
    profiles_->close();
  }

  static std::string services(const std::string& profile) { return "/api/profiles/" + profile + "/services"; }

  corvanthel::testing::TemporaryDirectory data_;
  std::unique_ptr<corvanthel::storage::profiles::ProfileManager> profiles_;
  FixedGeocoder geocoder_;
  dependencies::ApplicationState state_;
  std::string first_;
  std::string second_;
  std::mutex seen_lock_;
  // Addresses of the repositories the services handler received. An empty set means that handler
  // never ran; one element after many requests means they shared one instance.
  std::set<const void*> seen_repositories_;
  corvanthel::testing::LoopbackApplication server_;
};

// Several dependencies of the route rest on the same path segment, yet a bad segment must yield a
// single issue, not one for each.
TEST_F(ProfileRoutes, RefuseAMalformedProfileIdentifierOnceWithoutTouchingIt) {
  struct Case {
    const char* name;
    std::string segment;
  };
  const std::string known = first_;
  std::string upper = known;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each case breaks the pattern in one way. The blank replaces the first digit: "%20" decodes to
  // one character, and with the 31 remaining digits the length is still 32, so only the character
  // set is at fault.
  const std::vector<Case> cases = {
      {"capital letters", upper},
      {"31 digits", known.substr(1)},
      {"33 digits", known + "0"},
      {"a leading blank", "%20" + known.substr(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = server_.get(services(c.segment));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 422);
    EXPECT_EQ(corvanthel::testing::issue_lines(result->body),
              std::vector<std::string>{
                  "string_pattern_mismatch path.profile_identifier String should match pattern '^[0-9a-f]{32}$'"});
  }
  EXPECT_TRUE(seen_repositories_.empty());
}

// The form is right here, so the refusal comes from the lookup. A profile that existed and was
// deleted must be refused like one that never did.
TEST_F(ProfileRoutes, AnswerNotFoundForAWellFormedIdentifierOfNoProfile) {
  for (const std::string& path : {services(NOBODY), "/api/profiles/" + NOBODY + "/persons/count"}) {
    SCOPED_TRACE(path);
    auto result = server_.get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
    EXPECT_EQ(result->body, R"({"detail":"Élément introuvable."})");
  }
  const std::string deleted = profiles_->create_profile("Éphémère").identifier;
  profiles_->delete_profile(deleted);
  auto result = server_.get(services(deleted));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
}

TEST_F(ProfileRoutes, GiveTheRouteItsProfilesServicesAndPrefix) {
  auto result = server_.get(services(first_));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  const auto answer = http::parse_json(result->body);
  EXPECT_EQ(answer->find("profile")->as_string(), first_);
  EXPECT_EQ(answer->find("base_url")->as_string(), "/api/profiles/" + first_);
  // Equal addresses mean the manager gave the request the very instance it gives the test, not a
  // second repository on the same data.
  EXPECT_EQ(answer->find("repository")->as_string(), address_of(profiles_->repository(first_).get()));
  EXPECT_EQ(answer->find("files")->as_string(), profiles_->file_store(first_)->directory.string());
  EXPECT_TRUE(answer->find("manager")->as_boolean());
  EXPECT_EQ(answer->find("place")->as_string(), "Rennes (Rennes)");
  // The prefix alone needs no profile.
  auto address = server_.get("/api/profiles/" + NOBODY + "/address");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->body, R"({"base_url":"/api/profiles/)" + NOBODY + "\"}");
  EXPECT_EQ(dependencies::get_base_url(NOBODY), "/api/profiles/" + NOBODY);
}

TEST_F(ProfileRoutes, HandEveryRequestTheSameRepositoryOfItsOwnProfile) {
  const std::string person = R"({"first_name":"Jeanne","last_name":"Martin"})";
  ASSERT_EQ(server_.post("/api/profiles/" + second_ + "/persons", person)->status, 201);
  auto created = server_.post("/api/profiles/" + second_ + "/persons", person);
  ASSERT_EQ(created->status, 201);
  EXPECT_EQ(http::parse_json(created->body)->find("first_name")->as_string(), "Jeanne");
  EXPECT_EQ(server_.get("/api/profiles/" + second_ + "/persons/count")->body, R"({"count":2})");
  EXPECT_EQ(server_.get("/api/profiles/" + first_ + "/persons/count")->body, R"({"count":0})");

  // First requests from several threads at once open the profile once.
  const std::string fresh = profiles_->create_profile("Branche paternelle").identifier;
  std::vector<std::thread> threads;
  // Every thread writes its own element, so no lock is needed. A 0 left behind would mean the
  // thread wrote nothing, and -1 that no HTTP answer came back.
  std::vector<int> statuses(8, 0);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", server_.port());
      auto result = client.Get(services(fresh));
      statuses[i] = result ? result->status : -1;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  // Earlier requests of this test used only the persons routes, which do not record addresses, so
  // the set holds what the eight threads saw: one address for eight requests.
  EXPECT_EQ(seen_repositories_, (std::set<const void*>{profiles_->repository(fresh).get()}));
}

TEST_F(ProfileRoutes, CheckTheProfileBeforeTheBodyAndListEveryFaultTogether) {
  const std::string bad_body = R"({"first_name":"","last_name":"Martin","identifier":"X"})";
  // Well-formed but unknown: the lookup fails first and the faults in the body are not reported.
  auto unknown = server_.post("/api/profiles/" + NOBODY + "/persons", bad_body);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, R"({"detail":"Élément introuvable."})");

  // "abc" fails the pattern, so there is no profile to look up, and the path issue is listed
  // together with those of the body, path first.
  auto malformed = server_.post("/api/profiles/abc/persons", bad_body);
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 422);
  EXPECT_EQ(corvanthel::testing::issue_lines(malformed->body),
            (std::vector<std::string>{
                "string_pattern_mismatch path.profile_identifier String should match pattern '^[0-9a-f]{32}$'",
                "string_too_short body.first_name String should have at least 1 character",
                "string_pattern_mismatch body.identifier String should match pattern '^[0-9a-f]{32}$'"}));

  // Two blanks satisfy the minimum length of 1, so the schema lets them through and a later check
  // refuses them, with one sentence as detail instead of a list of issues.
  auto blank = server_.post("/api/profiles/" + first_ + "/persons", R"({"first_name":"  ","last_name":"Martin"})");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, 422);
  EXPECT_EQ(blank->body, R"({"detail":"Le nom et le prénom sont obligatoires."})");
  EXPECT_EQ(server_.get("/api/profiles/" + first_ + "/persons/count")->body, R"({"count":0})");
}

TEST(ProfileIdentifierParameter, IsThePathSegmentWithThePatternAndDescription) {
  const http::Parameter parameter = dependencies::profile_identifier_parameter();
  EXPECT_EQ(parameter.in, http::ParameterIn::Path);
  EXPECT_EQ(parameter.name, "profile_identifier");
  ASSERT_NE(parameter.options.pattern, nullptr);
  EXPECT_EQ(parameter.options.pattern->text, "^[0-9a-f]{32}$");
  EXPECT_EQ(parameter.options.description, "Identifiant du profil");
  EXPECT_EQ(dependencies::PROFILE_PREFIX, "/api/profiles/{profile_identifier}");
}

}  // namespace
