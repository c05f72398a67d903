// The application factory over real loopback HTTP: state, lifespan, error
// translation, health route, index page, static mounts, compression and the
// settings it reads or leaves alone.
#include "corvanthel/application.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/geocoding.hpp"
#include "corvanthel/http/server.hpp"
#include "corvanthel/security.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/errors.hpp"
#include "scoped_environment.hpp"
#include "storage/temporary_directory.hpp"

namespace app = corvanthel::application;
namespace fs = std::filesystem;
namespace http = corvanthel::http;
using corvanthel::testing::ScopedEnvironment;
using corvanthel::testing::TemporaryDirectory;

namespace {

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

class DerivedDomainError : public corvanthel::domain::models::DomainError {
 public:
  using DomainError::DomainError;
};

class FixedGeocoder : public corvanthel::geocoding::Geocoder {
 public:
  std::optional<corvanthel::geocoding::GeocodeResult> search(const std::string&) override { return std::nullopt; }
};

// A data directory, a front end of the test's own, and the application on a
// loopback port, with test routes that raise what the routes of the system
// raise.
class FactoryOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    directories_.static_directory = root_.path() / "package" / "static";
    directories_.assets_directory = root_.path() / "assets";
    write_file(directories_.static_directory / "index.html",
               "<title>Corvanthel {{CORVANTHEL_VERSION}}</title><p>{{CORVANTHEL_VERSION}}</p>\r\nend\rx\n");
    write_file(directories_.static_directory / "app.js", "console.log('corvanthel');\n");
    write_file(directories_.assets_directory / "photo.png", "not really a picture");
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  void start(bool add_assets = true) {
    if (!add_assets) fs::remove_all(directories_.assets_directory);
    application_ = app::create_application(directories_, corvanthel::config::StorageSettings{data_directory()},
                                           nullptr, corvanthel::security::SecuritySettings());
    add_raising_routes(application_->http());
    server_ = std::make_unique<http::Server>(application_->http());
    port_ = server_->bind();
    server_->start();
  }

  void add_raising_routes(http::Application& http) {
    const auto raising = [&http](std::string path, std::function<void()> raise) {
      http.add_route(http::Route{.method = "GET", .path = std::move(path), .name = "raise",
                                 .handler = [raise](http::RequestContext&) -> http::Response {
                                   raise();
                                   return http::Response::empty(204);
                                 }});
    };
    raising("/test/domain", [] { throw corvanthel::domain::models::DomainError("La date est impossible."); });
    raising("/test/derived-domain", [] { throw DerivedDomainError("Une union relie deux personnes distinctes."); });
    raising("/test/not-found", [] {
      throw corvanthel::support::NotFoundError("0123456789abcdef0123456789abcdef");
    });
    raising("/test/missing-file", [] { throw corvanthel::support::FileNotFoundError("abc.jpg"); });
    raising("/test/platform-missing-file", [] {
      throw fs::filesystem_error("open", "/nowhere", std::make_error_code(std::errc::no_such_file_or_directory));
    });
    raising("/test/other-file-error", [] {
      throw fs::filesystem_error("open", "/secret", std::make_error_code(std::errc::permission_denied));
    });
    raising("/test/value-error", [] { throw corvanthel::support::ValueError("not for the user"); });
    raising("/test/lookup-error", [] { throw std::out_of_range("a map lookup"); });
    http.add_route(http::Route{.method = "GET", .path = "/test/state", .name = "state",
                               .handler = [](http::RequestContext& context) {
                                 auto& profiles = corvanthel::api::dependencies::profile_manager(context);
                                 return http::Response::text(std::to_string(profiles.list_profiles().size()));
                               },
                               .dependencies = {corvanthel::api::dependencies::profile_manager_dependency(
                                   application_->routes_state())}});
    http.add_route(http::Route{.method = "GET", .path = "/test/sized/{size}", .name = "sized",
                               .parameters = {http::Parameter::path("size")},
                               .handler = [](http::RequestContext& context) {
                                 // {"a":"xxx..."} of exactly the asked size
                                 const std::size_t size = std::stoul(context.text("size"));
                                 return http::Response::json_text("{\"a\":\"" + std::string(size - 8, 'x') + "\"}");
                               }});
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_decompress(false);
    return c;
  }

  fs::path data_directory() const { return root_.path() / "data"; }

  TemporaryDirectory root_;
  app::Directories directories_;
  std::unique_ptr<app::WebApplication> application_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
};

TEST_F(FactoryOverHttp, HealthAnswersOkWithTheVersion) {
  start();
  auto answer = client().Get("/api/health");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"status":"ok","version":"0.16.0"})");
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
  // It passed through the security layer.
  EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(FactoryOverHttp, IndexReplacesEveryPlaceholderAndIsReadAtEachRequest) {
  start();
  auto answer = client().Get("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "<title>Corvanthel 0.16.0</title><p>0.16.0</p>\nend\nx\n");
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(answer->get_header_value("Cache-Control"), "no-cache");

  write_file(directories_.static_directory / "index.html", "<p>sans version</p>");
  answer = client().Get("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "<p>sans version</p>");
}

TEST_F(FactoryOverHttp, IndexMissingOrNotUtf8) {
  start();
  fs::remove(directories_.static_directory / "index.html");
  auto answer = client().Get("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, R"({"detail":"Fichier introuvable."})");

  write_file(directories_.static_directory / "index.html", "caf\xe9");
  answer = client().Get("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "Internal Server Error");
  EXPECT_FALSE(answer->has_header("X-Content-Type-Options"));
}

TEST_F(FactoryOverHttp, ExceptionsBecomeTheirAnswers) {
  struct Case {
    const char* name;
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"domain error keeps its text", "/test/domain", 422, R"({"detail":"La date est impossible."})"},
      {"derived domain error", "/test/derived-domain", 422,
       R"({"detail":"Une union relie deux personnes distinctes."})"},
      {"not found hides the identifier", "/test/not-found", 404, R"({"detail":"Élément introuvable."})"},
      {"missing stored file", "/test/missing-file", 404, R"({"detail":"Fichier introuvable."})"},
      {"platform's missing file", "/test/platform-missing-file", 404, R"({"detail":"Fichier introuvable."})"},
      {"other file error is unexpected", "/test/other-file-error", 500, "Internal Server Error"},
      {"plain value error is not a domain error", "/test/value-error", 500, "Internal Server Error"},
      {"other lookup error is not a missing element", "/test/lookup-error", 500, "Internal Server Error"},
      {"unknown path keeps the framework's answer", "/nowhere", 404, R"({"detail":"Not Found"})"},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = client().Get(c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
}

TEST_F(FactoryOverHttp, StaticFilesRevalidateAndAssetsKeepTheirCaching) {
  start();
  auto first = client().Get("/static/app.js");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-cache");
  const std::string tag = first->get_header_value("ETag");
  ASSERT_FALSE(tag.empty());

  auto again = client().Get("/static/app.js", {{"If-None-Match", tag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->body, "");
  EXPECT_EQ(again->get_header_value("Cache-Control"), "no-cache");

  auto asset = client().Get("/assets/photo.png");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 200);
  EXPECT_FALSE(asset->has_header("Cache-Control"));

  auto outside = client().Get("/static/%2e%2e/%2e%2e/data/profiles.sqlite3");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);
}

TEST_F(FactoryOverHttp, NoAssetsMountWhenTheDirectoryIsAbsent) {
  start(/*add_assets=*/false);
  // Made after the build: still not served.
  write_file(directories_.assets_directory / "photo.png", "late");
  auto answer = client().Get("/assets/photo.png");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, R"({"detail":"Not Found"})");
}

TEST_F(FactoryOverHttp, CompressesFromOneThousandBytesButNeverRefusals) {
  start();
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    bool compressed;
  } cases[] = {
      {"999 bytes", "/test/sized/999", {{"Accept-Encoding", "gzip, deflate, br"}}, false},
      {"1000 bytes", "/test/sized/1000", {{"Accept-Encoding", "gzip, deflate, br"}}, true},
      {"1000 bytes without gzip accepted", "/test/sized/1000", {{"Accept-Encoding", "br"}}, false},
      {"refusal of the security layer", "/test/sized/5000",
       {{"Accept-Encoding", "gzip"}, {"Host", "evil.example"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = client().Get(c.path, c.headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get_header_value("Content-Encoding") == "gzip", c.compressed);
    EXPECT_NE(answer->get_header_value("Content-Encoding"), "br");
  }
}

TEST_F(FactoryOverHttp, RoutesReachTheStateOfTheServingApplication) {
  start();
  auto answer = client().Get("/test/state");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "1");  // the first profile made with the data directory
  EXPECT_EQ(application_->routes_state().profiles, application_->state().profiles.get());
  EXPECT_EQ(application_->routes_state().geocoder, application_->state().geocoder.get());
}

TEST_F(FactoryOverHttp, ApiDescriptionNamesTheApplicationAndTheHealthRoute) {
  start();
  auto answer = client().Get("/openapi.json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  const std::string& body = answer->body;
  EXPECT_NE(body.find(R"("title":"Corvanthel")"), std::string::npos);
  EXPECT_NE(body.find(R"("version":"0.16.0")"), std::string::npos);
  EXPECT_NE(body.find("Tell the front end that the server is up."), std::string::npos);
  EXPECT_NE(body.find("Payload of the health check endpoint."), std::string::npos);
  EXPECT_EQ(body.find("read_index"), std::string::npos);
}

TEST_F(FactoryOverHttp, StateHoldsTheServicesAndAGivenGeocoderUnchanged) {
  auto geocoder = std::make_shared<FixedGeocoder>();
  auto application = app::create_application(directories_, corvanthel::config::StorageSettings{data_directory()},
                                              geocoder, corvanthel::security::SecuritySettings());
  const app::ApplicationState& state = application->state();
  ASSERT_TRUE(state.profiles);
  ASSERT_TRUE(state.staged_graphs);
  EXPECT_EQ(state.geocoder.get(), geocoder.get());
  EXPECT_EQ(state.staged_graphs->size(), 0u);
  EXPECT_TRUE(fs::exists(data_directory() / "profiles.sqlite3"));

  auto defaulted = app::create_application(directories_, corvanthel::config::StorageSettings{data_directory() / "b"},
                                           nullptr, corvanthel::security::SecuritySettings());
  EXPECT_NE(dynamic_cast<corvanthel::geocoding::NominatimGeocoder*>(defaulted->state().geocoder.get()), nullptr);
}

// ---- settings ----------------------------------------------------------------------

TEST_F(FactoryOverHttp, GivenSettingsLeaveTheEnvironmentUnread) {
  ScopedEnvironment environment;
  const fs::path elsewhere = root_.path() / "from-environment";
  environment.set("CORVANTHEL_DATA_DIRECTORY", elsewhere.string());
  // Refused by the security settings if they were read: a wildcard without token.
  environment.set("CORVANTHEL_ALLOWED_HOSTS", "*");
  environment.unset("CORVANTHEL_ACCESS_TOKEN");
  auto application = app::create_application(directories_, corvanthel::config::StorageSettings{data_directory()},
                                              nullptr, corvanthel::security::SecuritySettings());
  EXPECT_TRUE(fs::exists(data_directory() / "profiles.sqlite3"));
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(FactoryOverHttp, SettingsFromTheEnvironmentWhenNoneAreGiven) {
  ScopedEnvironment environment;
  const fs::path from_environment = root_.path() / "from-environment";
  environment.set("CORVANTHEL_DATA_DIRECTORY", from_environment.string());
  environment.unset("CORVANTHEL_ALLOWED_HOSTS");
  environment.unset("CORVANTHEL_ACCESS_TOKEN");
  auto application = app::create_application(directories_, std::nullopt, nullptr, std::nullopt);
  EXPECT_TRUE(fs::exists(from_environment / "profiles.sqlite3"));
}

TEST_F(FactoryOverHttp, RefusedSecuritySettingsCreateNothing) {
  ScopedEnvironment environment;
  const fs::path from_environment = root_.path() / "never-made";
  environment.set("CORVANTHEL_DATA_DIRECTORY", from_environment.string());
  environment.set("CORVANTHEL_ALLOWED_HOSTS", "*");
  environment.unset("CORVANTHEL_ACCESS_TOKEN");
  EXPECT_THROW(app::create_application(directories_, std::nullopt, nullptr, std::nullopt),
               corvanthel::support::ValueError);
  EXPECT_FALSE(fs::exists(from_environment));
}

TEST_F(FactoryOverHttp, MissingStaticDirectoryFailsAfterTheRegistryExists) {
  directories_.static_directory = root_.path() / "no-static";
  EXPECT_THROW(app::create_application(directories_, corvanthel::config::StorageSettings{data_directory()},
                                       nullptr, corvanthel::security::SecuritySettings()),
               std::invalid_argument);
  EXPECT_TRUE(fs::exists(data_directory() / "profiles.sqlite3"));
}

TEST(InstalledFrontEnd, ShipsTheIndexPageAndTheIcon) {
  const std::string page = app::detail::read_index(app::static_directory());
  EXPECT_NE(page.find("<title>Corvanthel</title>"), std::string::npos);
  EXPECT_NE(page.find("0.16.0"), std::string::npos);
  EXPECT_EQ(page.find("{{CORVANTHEL_VERSION}}"), std::string::npos);
  EXPECT_NE(page.find("href=\"/docs\""), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(app::static_directory() / "images" / "corvel.svg"));
  EXPECT_TRUE(app::static_directory().is_absolute());
  EXPECT_EQ(app::assets_directory(), app::static_directory().parent_path().parent_path() / "assets");
}

// ---- lifespan ------------------------------------------------------------------------

class FactoryLifespan : public ::testing::Test {
 protected:
  std::unique_ptr<app::WebApplication> build() {
    app::Directories directories;
    return app::create_application(directories, corvanthel::config::StorageSettings{root_.path()}, nullptr,
                                   corvanthel::security::SecuritySettings());
  }
  TemporaryDirectory root_;
};

TEST_F(FactoryLifespan, ClosesTheStagedGraphsBeforeTheProfileManager) {
  auto application = build();
  const auto profiles = application->state().profiles;
  const std::string identifier = profiles->list_profiles().front().identifier;
  auto repository = profiles->repository(identifier);
  std::vector<std::string> seen;
  application->state().staged_graphs->stage("older", [&] {
    // The profile databases are still open while the staged graphs close.
    repository->all_persons();
    seen.push_back("older");
  });
  application->state().staged_graphs->stage("newer", [&] { seen.push_back("newer"); });

  application->lifespan().stop();
  EXPECT_EQ(seen, (std::vector<std::string>{"older", "newer"}));
  EXPECT_TRUE(application->state().staged_graphs->closed());
  EXPECT_EQ(application->state().staged_graphs->size(), 0u);
  EXPECT_ANY_THROW(repository->all_persons());
  EXPECT_FALSE(fs::exists(root_.path() / "profiles" / identifier / "corvanthel.sqlite3-wal"));
}

TEST_F(FactoryLifespan, ClosesTheProfileManagerEvenWhenTheStagedGraphsFail) {
  auto application = build();
  const auto profiles = application->state().profiles;
  auto repository = profiles->repository(profiles->list_profiles().front().identifier);
  bool later_released = false;
  application->state().staged_graphs->stage("broken", [] { throw std::runtime_error("directory busy"); });
  application->state().staged_graphs->stage("fine", [&] { later_released = true; });

  EXPECT_THROW(application->lifespan().stop(), std::runtime_error);
  EXPECT_TRUE(later_released);
  EXPECT_ANY_THROW(repository->all_persons());
  // Once only.
  EXPECT_NO_THROW(application->lifespan().stop());
}

}  // namespace
