// Two launchers on one data directory, each with its own application (and so
// its own profile manager): a profile that one deletes is not found by the
// other, whose writes into it are refused instead of going into a database
// that no longer is the profile's.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "corvanthel/application.hpp"
#include "corvanthel/http/server.hpp"
#include "corvanthel/security.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace {

namespace app = corvanthel::application;
namespace fs = std::filesystem;
namespace http = corvanthel::http;

std::unique_ptr<app::WebApplication> application_on(const fs::path& data_directory) {
  return app::create_application(app::Directories{}, corvanthel::config::StorageSettings{data_directory}, nullptr,
                                 corvanthel::security::SecuritySettings());
}

TEST(TwoLaunchersOverHttp, AProfileTheOtherDeletedAnswersNotFoundToItsWrites) {
  corvanthel::testing::TemporaryDirectory data;
  const std::unique_ptr<app::WebApplication> here = application_on(data.path());
  const std::unique_ptr<app::WebApplication> other = application_on(data.path());
  http::Server server(here->http());
  const int port = server.bind();
  server.start();
  httplib::Client client("127.0.0.1", port);

  const std::string person = R"({"first_name":"Jeanne","last_name":"Martin"})";
  const std::string branch = here->state().profiles->create_profile("Branche").identifier;
  const std::string kept = here->state().profiles->list_profiles().front().identifier;
  auto written = client.Post("/api/profiles/" + branch + "/persons", person, "application/json");
  ASSERT_TRUE(written);
  ASSERT_EQ(written->status, 201);

  other->state().profiles->delete_profile(branch);
  for (const std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    auto answer = method == "POST" ? client.Post("/api/profiles/" + branch + "/persons", person, "application/json")
                                   : client.Get("/api/profiles/" + branch + "/persons");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, R"({"detail":"Élément introuvable."})");
  }
  auto listed = client.Get("/api/profiles");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->body.find(branch), std::string::npos);
  EXPECT_FALSE(fs::exists(data.path() / "profiles" / branch));
  // The other profile is served as before.
  auto elsewhere = client.Post("/api/profiles/" + kept + "/persons", person, "application/json");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 201);
  server.stop();
}

}  // namespace
