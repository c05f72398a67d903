// The application factory over real loopback HTTP: state, lifespan, error
// translation, health route, index page, static mounts, compression and the
// settings it reads or leaves alone.
#include "corvanthel/application.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvanthel/editor/staging.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/geocoding.hpp"
#include "corvanthel/http/json.hpp"
#include "corvanthel/http/server.hpp"
#include "corvanthel/security.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/sqlite.hpp"
#include "corvanthel/support/errors.hpp"
#include "tests/descriptor_limits.hpp"
#include "tests/file_contents.hpp"
#include "scoped_environment.hpp"
#include "storage/temporary_directory.hpp"

namespace app = corvanthel::application;
namespace fs = std::filesystem;
namespace http = corvanthel::http;
using corvanthel::testing::ScopedEnvironment;
using corvanthel::testing::TemporaryDirectory;

namespace {

using corvanthel::testing::write_file;

// The answer to a request that found no file descriptor left.
std::string lacking_descriptors_body() {
  // This wording speaks of the program's own limit, the EMFILE case. ENFILE, the limit of the
  // whole system, has another sentence, written out in the table of ExceptionsBecomeTheirAnswers.
  // Bodies are compared byte for byte, so a change of one letter in the factory's text must be
  // made here too.
  return R"({"detail":"Impossible d'ouvrir un fichier de plus : trop de fichiers ouverts par le programme. )"
         R"(Réessayez dans un instant."})";
}

// Adds nothing to its base on purpose: the factory must answer 422 with the text for whatever
// derives from DomainError, not only for that exact type.
class DerivedDomainError : public corvanthel::domain::models::DomainError {
 public:
  using DomainError::DomainError;
};

// A geocoder whose address can be recognised afterwards. The test that uses it compares pointers
// and never searches.
class FixedGeocoder : public corvanthel::geocoding::Geocoder {
 public:
  std::optional<corvanthel::geocoding::GeocodeResult> search(const std::string&) override { return std::nullopt; }
};

// A data directory, a front end of the test's own, and the application on a
// loopback port, with test routes that raise what the routes of the system
// raise.
class FactoryOverHttp : public ::testing::Test {
 protected:
  // Only writes files. The application is built in start(), so a test can still change
  // directories_ between the two, as the tests of the missing viewers and of the missing static
  // directory do.
  void SetUp() override {
    directories_.static_directory = root_.path() / "package" / "static";
    directories_.assets_directory = root_.path() / "assets";
    // The page holds the placeholder twice and ends its lines in three ways (CR LF, CR alone, LF),
    // so that one request shows that each placeholder is replaced and that each line end comes out
    // as LF.
    write_file(directories_.static_directory / "index.html",
               "<title>Corvanthel {{CORVANTHEL_VERSION}}</title><p>{{CORVANTHEL_VERSION}}</p>\r\nend\rx\n");
    write_file(directories_.static_directory / "app.js", "console.log('corvanthel');\n");
    write_file(directories_.assets_directory / "photo.png", "not really a picture");
  }
  // Several tests build an application without calling start(), which leaves server_ null.
  void TearDown() override {
    if (server_) server_->stop();
  }

  // The order matters. The assets directory goes before the build, because the factory decides on
  // that mount while it builds. The test routes are added before the server starts, so that no
  // request runs while routes are still being added. The port given by bind() is the one client()
  // connects to.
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
    // The handler keeps its own copy of `raise`, because it runs long after this function has
    // returned. The reference to `http` is used only while the routes are added. The 204 is what a
    // caller would see if the function threw nothing, and no row of the table expects it.
    const auto raising = [&http](std::string path, std::function<void()> raise) {
      http.add_route(http::Route{.method = "GET", .path = std::move(path), .name = "raise",
                                 .handler = [raise](http::RequestContext&) -> http::Response {
                                   raise();
                                   return http::Response::empty(204);
                                 }});
    };
    raising("/test/domain", [] { throw corvanthel::domain::models::DomainError("La date est impossible."); });
    raising("/test/derived-domain", [] { throw DerivedDomainError("Une union relie deux personnes distinctes."); });
    // The message has the form of an identifier, so the test can check that the 404 says only that
    // the element was not found and does not repeat it.
    raising("/test/not-found", [] {
      throw corvanthel::support::NotFoundError("0123456789abcdef0123456789abcdef");
    });
    raising("/test/missing-file", [] { throw corvanthel::support::FileNotFoundError("abc.jpg"); });
    // The same type, fs::filesystem_error, is thrown by three of these routes and must give three
    // answers according to its code: 404 for a missing file, 500 for a refused permission, 503 for
    // ENFILE. A handler that looked at the type alone would fail two of them.
    raising("/test/platform-missing-file", [] {
      throw fs::filesystem_error("open", "/nowhere", std::make_error_code(std::errc::no_such_file_or_directory));
    });
    // The path in the exception must not reach the client: the expected body is the bare text of
    // an unexpected error.
    raising("/test/other-file-error", [] {
      throw fs::filesystem_error("open", "/secret", std::make_error_code(std::errc::permission_denied));
    });
    // EMFILE means that this process has reached its limit, ENFILE that the whole system has. Both
    // give 503, each with its own sentence.
    raising("/test/no-descriptor", [] {
      throw std::system_error(EMFILE, std::generic_category(), "socket");
    });
    raising("/test/no-descriptor-for-a-file", [] {
      throw fs::filesystem_error("open", "/secret", std::error_code(ENFILE, std::generic_category()));
    });
    // The two database errors differ in the system error they carry last: EMFILE turns the answer
    // into the 503 of missing descriptors, while EIO leaves it an unexpected 500.
    raising("/test/no-descriptor-for-a-database", [] {
      throw corvanthel::storage::sqlite::DatabaseError("unable to open database file", 14, 14, EMFILE);
    });
    raising("/test/other-database-error", [] {
      throw corvanthel::storage::sqlite::DatabaseError("disk I/O error", 10, 10, EIO);
    });
    raising("/test/other-system-error", [] {
      throw std::system_error(EIO, std::generic_category(), "read");
    });
    // These two check the limits of the translation: a ValueError is not shown to the user as a
    // domain error is, and a standard out_of_range is not taken for a missing element. Both end as
    // a 500 with the bare text.
    raising("/test/value-error", [] { throw corvanthel::support::ValueError("not for the user"); });
    raising("/test/lookup-error", [] { throw std::out_of_range("a map lookup"); });
    // The dependency is bound to the state of application_, so start() must have assigned
    // application_ before it adds the routes. The handler then reaches the profile manager through
    // the request's context alone.
    http.add_route(http::Route{.method = "GET", .path = "/test/state", .name = "state",
                               .handler = [](http::RequestContext& context) {
                                 auto& profiles = corvanthel::api::dependencies::profile_manager(context);
                                 return http::Response::text(std::to_string(profiles.list_profiles().size()));
                               },
                               .dependencies = {corvanthel::api::dependencies::profile_manager_dependency(
                                   application_->state())}});
    // The asked size must be at least 8, the characters around the filling: six in {"a":" and two
    // in "}. For 999 the handler writes 991 times x, for 1000 it writes 992.
    http.add_route(http::Route{.method = "GET", .path = "/test/sized/{size}", .name = "sized",
                               .parameters = {http::Parameter::path("size")},
                               .handler = [](http::RequestContext& context) {
                                 // {"a":"xxx..."} of exactly the asked size
                                 const std::size_t size = std::stoul(context.text("size"));
                                 return http::Response::json_text("{\"a\":\"" + std::string(size - 8, 'x') + "\"}");
                               }});
  }

  // Each call gives a new client, so a request made on client() directly has a connection of its
  // own; the tests that need one lasting connection keep the client in a variable. Decompression
  // is off so that a body is seen as the server sent it.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_decompress(false);
    return c;
  }

  fs::path data_directory() const { return root_.path() / "data"; }

  // Declared first and so destroyed last: the server and the application, which use files below
  // this directory, are gone before it is.
  TemporaryDirectory root_;
  app::Directories directories_;
  std::unique_ptr<app::WebApplication> application_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
};

TEST_F(FactoryOverHttp, HealthAnswersOkWithTheVersion) {
  start();
  auto answer = client().Get("/api/health");
  // A Result is false when no answer came at all, so every test checks it before it reads the
  // status. Going on without one would dereference nothing.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The version is written out here and again in the tests of the index page, of the API
  // description and of the installed front end. All of them change together with the program's
  // version.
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
  // Traced from the page of SetUp: both placeholders become 0.16.0, the CR LF after </p> becomes
  // one LF, and the lone CR between end and x becomes another.
  EXPECT_EQ(answer->body, "<title>Corvanthel 0.16.0</title><p>0.16.0</p>\nend\nx\n");
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(answer->get_header_value("Cache-Control"), "no-cache");

  // The file changes while the server runs, and the next answer must show it: a page kept in
  // memory since the build would fail here. A page without a placeholder is served as it stands.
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

  // The byte E9 announces a sequence of three bytes in UTF-8 and nothing follows it, so the page
  // cannot be decoded. Unlike a missing page, this is an unexpected error: a bare 500, without the
  // header that the security layer puts on the health answer.
  write_file(directories_.static_directory / "index.html", "caf\xe9");
  answer = client().Get("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "Internal Server Error");
  EXPECT_FALSE(answer->has_header("X-Content-Type-Options"));
}

TEST_F(FactoryOverHttp, ExceptionsBecomeTheirAnswers) {
  // Each row names a route of add_raising_routes, except the last, whose path belongs to no route
  // and so keeps the framework's English text. The French answers therefore come from translated
  // exceptions and not from a general rewriting of each 404.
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
      {"no descriptor left", "/test/no-descriptor", 503, lacking_descriptors_body()},
      {"no descriptor left on the system for a file", "/test/no-descriptor-for-a-file", 503,
       R"({"detail":"Impossible d'ouvrir un fichier de plus : trop de fichiers ouverts sur le système. )"
       R"(Réessayez dans un instant."})"},
      {"no descriptor left for a database", "/test/no-descriptor-for-a-database", 503, lacking_descriptors_body()},
      {"other database error is unexpected", "/test/other-database-error", 500, "Internal Server Error"},
      {"other system error is unexpected", "/test/other-system-error", 500, "Internal Server Error"},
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
  // The tag is sent back as received, quotes included, since If-None-Match is compared with the
  // whole value. The file has not changed in between, hence the 304 with an empty body. It must
  // carry Cache-Control again, so that the browser goes on asking each time.
  const std::string tag = first->get_header_value("ETag");
  ASSERT_FALSE(tag.empty());

  auto again = client().Get("/static/app.js", {{"If-None-Match", tag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->body, "");
  EXPECT_EQ(again->get_header_value("Cache-Control"), "no-cache");

  // The no-cache rule belongs to the static mount alone: an asset is served without any
  // Cache-Control header.
  auto asset = client().Get("/assets/photo.png");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 200);
  EXPECT_FALSE(asset->has_header("Cache-Control"));

  // Decoded, the path climbs from package/static by two levels to the root, then goes down to
  // data/profiles.sqlite3. That file exists, since the factory made it, so the 404 comes from the
  // mount's refusal to leave its directory and not from a missing file.
  auto outside = client().Get("/static/%2e%2e/%2e%2e/data/profiles.sqlite3");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);
}

TEST_F(FactoryOverHttp, NoAssetsMountWhenTheDirectoryIsAbsent) {
  // The directory is looked for once, at the build. The body below is that of an unknown path:
  // with no mount in place, nothing claims /assets.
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
  // The first two rows fix the limit: 999 bytes go out as they are, 1000 are compressed. The third
  // offers only br, which is not used even when it is the only choice. The last asks for 5000
  // bytes, well over the limit, but under a foreign Host, so what comes back is the refusal,
  // uncompressed.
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
    // Both sides are booleans, so a row fails as much when compression is present unasked as when
    // it is missing.
    EXPECT_EQ(answer->get_header_value("Content-Encoding") == "gzip", c.compressed);
    EXPECT_NE(answer->get_header_value("Content-Encoding"), "br");
  }
}

TEST_F(FactoryOverHttp, RoutesReachTheStateOfTheServingApplication) {
  start();
  // The number can only come from the profile manager of the application being served, which shows
  // that the dependency gives handlers the right state.
  auto answer = client().Get("/test/state");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "1");  // the first profile made with the data directory
}

TEST_F(FactoryOverHttp, TheCheckRoutersAnswerUnderTheProfilePrefixInTheirPlaces) {
  start();
  // The data directory is new, so the list holds just the first profile, and its tree is empty.
  // The expected bodies below rest on that.
  const std::string prefix =
      "/api/profiles/" + application_->state().profiles->list_profiles().front().identifier;
  // Whole bodies are compared, so the order of the fields counts as well as their values.
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"/suggestions/places", "[]"},
      {"/review", R"({"pieces":0,"persons":[]})"},
      {"/anomalies", R"({"errors":0,"warnings":0,"duplicates":0,"ignored":0,"items":[],"ignored_items":[]})"},
  };
  for (const auto& [path, body] : answers) {
    auto answer = client().Get(prefix + path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << path;
    EXPECT_EQ(answer->body, body) << path;
  }
  // Asked about ancestors in a tree without persons, the route still answers 200 and says that the
  // root is missing.
  auto completeness = client().Get(prefix + "/completeness?scope=ancestors");
  ASSERT_TRUE(completeness);
  EXPECT_EQ(completeness->status, 200);
  EXPECT_NE(completeness->body.find(R"("root_missing":true)"), std::string::npos);

  // Declared in the factory's order: suggestions, review, anomalies, completeness.
  auto description = client().Get("/openapi.json");
  ASSERT_TRUE(description);
  // The closing quote ends each path: without it, /anomalies would also match /anomalies/ignore.
  // Each search starts again from the beginning of the description, and the place found must lie
  // after the previous one, so moving a router in the factory breaks this loop.
  const std::vector<std::string> paths = {"/suggestions/{kind}\"", "/review\"", "/anomalies\"",
                                          "/anomalies/ignore\"", "/anomalies/restore\"", "/completeness\""};
  std::size_t previous = 0;
  for (const std::string& path : paths) {
    const std::size_t at = description->body.find("{profile_identifier}" + path);
    ASSERT_NE(at, std::string::npos) << path;
    EXPECT_GT(at, previous) << path;
    previous = at;
  }
  // The descriptions are looked for word for word anywhere in the document, so rewording one on a
  // route or a schema means changing it here. The tags also show that the JSON is written without
  // spaces and with its accents unescaped.
  for (const std::string text :
       {"Search the tree for impossible or unlikely dates and links, and for probable duplicates.",
        "Mark an anomaly as correct: it is no longer reported while the persons involved stay the same.",
        "Report again an anomaly marked as correct.", "A person involved in an anomaly.",
        "Anomalies of a tree, errors first; the lists are capped, the counts are not.",
        "An anomaly to ignore or to report again.",
        "List what is missing or imprecise, from what matters most (names, dates) to details (sources).",
        "Something missing or imprecise on a person.", "How much is missing in a category.",
        "Persons with pieces entered by an assistant and still to check, the most pieces first.",
        "Pieces a person entered are left as they are.", "What assistants entered and nobody checked yet.",
        "Places or names already in the tree that match what is typed, most used first.",
        R"("tags":["anomalies"])", R"("tags":["complétude"])", R"("tags":["vérification"])",
        R"("tags":["suggestions"])"}) {
    EXPECT_NE(description->body.find(text), std::string::npos) << text;
  }
}

TEST_F(FactoryOverHttp, ServesTheGraphTheMapAndTheDashboardOfAProfile) {
  start();
  const std::string prefix =
      "/api/profiles/" + application_->state().profiles->list_profiles().front().identifier;
  // An empty body here marks the row sent with POST, for which only the status is checked; the
  // others are read with GET and compared in full.
  struct Case {
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/graph", R"({"persons":[],"parent_links":[],"unions":[]})"},
      {"/map", R"({"persons":[],"places":[],"unlocated_count":0,"first_year":null,"last_year":null})"},
      {"/map/places/geocode", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = c.body.empty() ? client().Post(prefix + c.path, "{}", "application/json")
                                 : client().Get(prefix + c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    if (!c.body.empty()) EXPECT_EQ(answer->body, c.body);
  }
  auto overview = client().Get(prefix + "/overview");
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->status, 200);
  EXPECT_NE(overview->body.find(R"("person_count":0)"), std::string::npos);
}

TEST_F(FactoryOverHttp, ThePersonFamilyAndEventRoutersComeFirstWithTheFactorysErrorAnswers) {
  start();
  const std::string prefix =
      "/api/profiles/" + application_->state().profiles->list_profiles().front().identifier;
  // The right form for an identifier, yet no person has it: this gives 404, whereas the malformed
  // 'abc' gives 422 and is quoted in the answer.
  const std::string nobody(32, 'f');
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string answer;
  };
  // The union names the same unknown person twice and must answer 422, not 404: the rule of two
  // distinct persons is checked before the persons are looked up. Kinship has no such rule, and
  // the same pair gives 404 there.
  const std::vector<Case> cases = {
      {"GET", "/persons/" + nobody, "", 404, R"({"detail":"Élément introuvable."})"},
      {"POST", "/persons/abc/parents", R"({"parent_identifier":")" + nobody + "\"}", 422,
       R"({"detail":"Identifiant invalide : 'abc'"})"},
      {"POST", "/unions", R"({"first_partner_identifier":")" + nobody + R"(","second_partner_identifier":")" +
                              nobody + "\"}", 422, R"({"detail":"Une union relie deux personnes distinctes."})"},
      {"GET", "/kinship?first=" + nobody + "&second=" + nobody, "", 404, R"({"detail":"Élément introuvable."})"},
      {"DELETE", "/events/" + nobody, "", 404, R"({"detail":"Élément introuvable."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Any method other than GET and POST is sent as DELETE, so a row with another method needs a
    // branch of its own.
    httplib::Result answer = c.method == "GET"    ? client().Get(prefix + c.path)
                             : c.method == "POST" ? client().Post(prefix + c.path, c.body, "application/json")
                                                  : client().Delete(prefix + c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
  }

  // Declared in the factory's order: persons, family, events, then the checks.
  auto description = client().Get("/openapi.json");
  ASSERT_TRUE(description);
  // The last path is the first of the checks' routers. It joins this order to the one tested in
  // TheCheckRoutersAnswerUnderTheProfilePrefixInTheirPlaces, and the two tests together fix the
  // whole sequence from persons to completeness.
  const std::vector<std::string> paths = {"/persons/{identifier}\"", "/persons/{child_identifier}/parents\"",
                                          "/unions\"", "/kinship\"", "/persons/{person_identifier}/events\"",
                                          "/events/{identifier}\"", "/suggestions/{kind}\""};
  std::size_t previous = 0;
  for (const std::string& path : paths) {
    const std::size_t at = description->body.find("{profile_identifier}" + path);
    ASSERT_NE(at, std::string::npos) << path;
    EXPECT_GT(at, previous) << path;
    previous = at;
  }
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
  // The index page is a page, not a part of the API: its route must stay out of the description.
  EXPECT_EQ(body.find("read_index"), std::string::npos);
}

TEST_F(FactoryOverHttp, ApiDescriptionDescribesTheEditionTargetAndTheImportCountsByType) {
  start();
  auto answer = client().Get("/openapi.json");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  // Parsed here rather than searched as text, so that each check bears on one schema. The same
  // words elsewhere in the description cannot make it pass.
  const auto description = http::parse_json(answer->body);
  ASSERT_TRUE(description);
  const http::JsonValue* schemas = description->find("components")->find("schemas");
  EXPECT_EQ(http::to_json(*schemas->find("EditionTarget")),
            R"({"type":"string","enum":["overwrite","new_tree"],"title":"EditionTarget",)"
            R"("description":"Where the result of an edition is written."})");
  // Both fields are objects with free keys and whole-number values, one count for each type met. A
  // client generated from the description then reads them as maps and not as fixed fields.
  const http::JsonValue* report = schemas->find("ImportReportSchema")->find("properties");
  for (const char* field : {"kept", "ignored"}) {
    SCOPED_TRACE(field);
    const http::JsonValue* property = report->find(field);
    ASSERT_NE(property, nullptr);
    EXPECT_EQ(http::to_json(*property->find("type")), R"("object")");
    EXPECT_EQ(http::to_json(*property->find("additionalProperties")), R"({"type":"integer"})");
  }
}

TEST_F(FactoryOverHttp, DocumentationPagesSayInFrenchThatAViewerIsMissing) {
  // Set before start(), since the factory receives directories_ by then, and never created. The
  // build must succeed all the same: missing viewers only change what the two pages say.
  directories_.viewers_directory = root_.path() / "no-viewers";
  start();
  struct Case {
    const char* path;
    const char* viewer;
  };
  for (const Case& c : {Case{"/docs", "Swagger UI"}, Case{"/redoc", "ReDoc"}}) {
    SCOPED_TRACE(c.path);
    auto answer = client().Get(c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // The neighbouring literals are joined first, and std::string around the viewer's name makes
    // each + a joining of strings. Only that name differs between the two pages.
    EXPECT_EQ(answer->body, "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Corvanthel"
                            "</title></head><body><p>La visionneuse " + std::string(c.viewer) +
                                " n'est pas installée ; la description de l'API reste disponible sur "
                                "<a href=\"/openapi.json\">/openapi.json</a>.</p></body></html>\n");
  }
}

// The viewers as set-up installs them (scripts/install-deps, with npm). Once
// installed, every piece the pages load must be there and served.
TEST_F(FactoryOverHttp, ServesTheInstalledViewersFromItsOwnOrigin) {
  // Tested on the real installation, not on a directory of the test's own: directories_ keeps its
  // default viewers directory here. Without it there is nothing to serve, and the test is skipped
  // rather than failed.
  if (!fs::is_directory(app::viewers_directory())) {
    GTEST_SKIP() << "the documentation viewers are not installed: no " << app::viewers_directory()
                 << " (scripts/install-deps installs them when npm is present)";
  }
  start();
  struct Case {
    const char* path;
    const char* type;
    const char* marker;
  };
  // The marker of each page is the address of a script it loads, and that address is a row of its
  // own, so a page cannot pass while its script is missing. With validatorUrl at null, Swagger UI
  // does not send the description to an outside validator.
  const std::vector<Case> cases = {
      {"/docs", "text/html; charset=utf-8", "/docs/swagger-ui-bundle.js"},
      {"/docs/start.js", "text/javascript; charset=utf-8", "validatorUrl: null"},
      {"/docs/swagger-ui-bundle.js", "text/javascript; charset=utf-8", "SwaggerUIBundle"},
      {"/docs/swagger-ui.css", "text/css; charset=utf-8", ".swagger-ui"},
      {"/redoc", "text/html; charset=utf-8", "/redoc/redoc.standalone.js"},
      {"/redoc/redoc.standalone.js", "text/javascript; charset=utf-8", "Redoc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = client().Get(c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), c.type);
    EXPECT_NE(answer->body.find(c.marker), std::string::npos);
  }
}

TEST_F(FactoryOverHttp, StateHoldsTheServicesAndAGivenGeocoderUnchanged) {
  // Held through its own type and compared by address below: the state must keep this very object,
  // neither a copy nor a wrapper around it.
  auto geocoder = std::make_shared<FixedGeocoder>();
  auto application = app::create_application(directories_, corvanthel::config::StorageSettings{data_directory()},
                                              geocoder, corvanthel::security::SecuritySettings());
  const app::ApplicationState& state = application->state();
  ASSERT_TRUE(state.profiles);
  ASSERT_TRUE(state.staged_graphs);
  EXPECT_EQ(state.geocoder.get(), geocoder.get());
  EXPECT_EQ(state.staged_graphs->size(), 0u);
  EXPECT_TRUE(fs::exists(data_directory() / "profiles.sqlite3"));

  // Another data directory, so that this second application does not share the registry of the
  // first, which is still open. With no geocoder given, the factory must make the Nominatim one.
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
  // Had the environment been read, the test would fail in one of two ways: the hosts variable
  // would make this call throw, as RefusedSecuritySettingsCreateNothing shows, or the data
  // variable would leave a directory at `elsewhere`.
  auto application = app::create_application(directories_, corvanthel::config::StorageSettings{data_directory()},
                                              nullptr, corvanthel::security::SecuritySettings());
  EXPECT_TRUE(fs::exists(data_directory() / "profiles.sqlite3"));
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(FactoryOverHttp, SettingsFromTheEnvironmentWhenNoneAreGiven) {
  ScopedEnvironment environment;
  const fs::path from_environment = root_.path() / "from-environment";
  environment.set("CORVANTHEL_DATA_DIRECTORY", from_environment.string());
  // Both are cleared so that values inherited from the shell that runs the tests cannot change the
  // outcome.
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
  // Both settings come from the environment here. The security settings must be checked before the
  // storage is touched: otherwise the refusal would leave a new data directory behind, which the
  // next check looks for.
  EXPECT_THROW(app::create_application(directories_, std::nullopt, nullptr, std::nullopt),
               corvanthel::support::ValueError);
  EXPECT_FALSE(fs::exists(from_environment));
}

TEST_F(FactoryOverHttp, MissingStaticDirectoryFailsAfterTheRegistryExists) {
  directories_.static_directory = root_.path() / "no-static";
  // The opposite order from refused security settings: the front end is looked at once the profile
  // registry is made, so this failed build leaves its database on disk.
  EXPECT_THROW(app::create_application(directories_, corvanthel::config::StorageSettings{data_directory()},
                                       nullptr, corvanthel::security::SecuritySettings()),
               std::invalid_argument);
  EXPECT_TRUE(fs::exists(data_directory() / "profiles.sqlite3"));
}

TEST(InstalledFrontEnd, ShipsTheIndexPageAndTheIcon) {
  // Reads the page that ships with the program, through the same function but without a server.
  // The title must stay free of the version, which has to appear elsewhere in the page.
  const std::string page = app::detail::read_index(app::static_directory());
  EXPECT_NE(page.find("<title>Corvanthel</title>"), std::string::npos);
  EXPECT_NE(page.find("0.16.0"), std::string::npos);
  EXPECT_EQ(page.find("{{CORVANTHEL_VERSION}}"), std::string::npos);
  EXPECT_NE(page.find("href=\"/docs\""), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(app::static_directory() / "images" / "corvel.svg"));
  EXPECT_TRUE(app::static_directory().is_absolute());
  // Two levels up from the static directory, then down into assets, the same layout as
  // package/static and assets in SetUp. The viewers lie beside assets.
  EXPECT_EQ(app::assets_directory(), app::static_directory().parent_path().parent_path() / "assets");
  EXPECT_EQ(app::viewers_directory(), app::assets_directory().parent_path() / "viewers" / "node_modules");
}

// ---- lifespan ------------------------------------------------------------------------

// ---- file descriptors ------------------------------------------------------------

// Thousands of profiles in the registry, as a long use or another copy of the
// program leaves them, each with an empty tree of its own.
std::vector<std::string> register_profiles(const fs::path& data_directory, int count) {
  // One empty tree is made and then copied for each profile, which costs far less than building
  // the tables thousands of times.
  const fs::path model = data_directory / "model.sqlite3";
  corvanthel::storage::database::open_database(model);
  std::vector<std::string> identifiers;
  // A connection beside the application's own, as another program would have. The registry and its
  // table must already exist, so the application has to be started first.
  auto registry = corvanthel::storage::sqlite::Connection::open((data_directory / "profiles.sqlite3").string());
  // One transaction for all the rows: otherwise SQLite would commit, and wait for the disk, at
  // each INSERT. The application sees none of the profiles before the COMMIT.
  registry.execute_script("BEGIN");
  for (int i = 0; i < count; ++i) {
    const std::string identifier = corvanthel::domain::models::generate_identifier();
    fs::create_directories(data_directory / "profiles" / identifier);
    fs::copy_file(model, data_directory / "profiles" / identifier / "corvanthel.sqlite3");
    auto insert = registry.prepare("INSERT INTO profiles (identifier, name) VALUES (?, ?)");
    insert.bind(1, identifier).bind(2, "Profil " + std::to_string(i));
    insert.run();
    identifiers.push_back(identifier);
  }
  registry.execute_script("COMMIT");
  fs::remove(model);
  return identifiers;
}

// Each profile read once keeps its descriptors only while it stays among the
// few kept open: with a limit of 512 descriptors (a profile kept open for
// good would exhaust it before the 200th), every route still answers.
TEST_F(FactoryOverHttp, TwoThousandProfilesReadOnceEachLeaveEveryRouteAnswering) {
  start();
  const std::vector<std::string> identifiers = register_profiles(data_directory(), 2000);
  // Lowered only once the profiles are registered. The server and the client share this process,
  // so both ends of each connection count against the limit along with the databases.
  corvanthel::testing::DescriptorLimit limit(512);
  httplib::Client c = client();
  // One connection serves the thousands of requests, so that the descriptors counted are those of
  // the profiles and not those of sockets being opened and closed.
  c.set_keep_alive(true);
  // The list opens every profile to count its persons: slow builds take more
  // than the client's default wait.
  c.set_read_timeout(120, 0);
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    auto answer = c.Get("/api/profiles/" + identifiers[i] + "/persons");
    // ASSERT rather than EXPECT: the first profile that fails ends the test, instead of repeating
    // the same failure for each one after it.
    ASSERT_TRUE(answer) << i;
    ASSERT_EQ(answer->status, 200) << "profile " << i << ": " << answer->body;
  }
  // The rule that makes the rest possible: however many profiles were read, the number still open
  // stays within the manager's maximum.
  EXPECT_LE(application_->state().profiles->open_profiles().size(),
            corvanthel::storage::profiles::MAXIMUM_OPEN_PROFILES);
  auto health = c.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto listed = c.Get("/api/profiles");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  // The names run from Profil 0 to Profil 1999, so finding the last one shows that the list was
  // not cut short when descriptors ran low.
  EXPECT_NE(listed->body.find("Profil 1999"), std::string::npos);
  auto created = c.Post("/api/profiles", R"({"name": "Nouveau"})", "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << created->body;
  // The first profile read, left behind by the 1999 read after it. Writing to it and reading it
  // again shows that a profile which has given up its place among the open ones can still be used.
  auto person = c.Post("/api/profiles/" + identifiers.front() + "/persons",
                       R"({"first_name": "Jeanne", "last_name": "Martin"})", "application/json");
  ASSERT_TRUE(person);
  EXPECT_EQ(person->status, 201) << person->body;
  auto found = c.Get("/api/profiles/" + identifiers.front() + "/persons");
  ASSERT_TRUE(found);
  EXPECT_NE(found->body.find("Jeanne"), std::string::npos);
}

// Out of descriptors all the same (something else holds them): the request
// that meets it is answered in French, and once descriptors are free again
// the routes answer as before.
TEST_F(FactoryOverHttp, RunningOutOfDescriptorsFailsOnlyTheRequestThatMetIt) {
  if (corvanthel::testing::EXHAUSTION_MISLEADS_THE_SANITIZER) {
    GTEST_SKIP() << "the sanitizer's own checks need descriptors";
  }
  start();
  auto& profiles = *application_->state().profiles;
  // The open profile is in use, so that nothing can be closed to make room.
  const auto in_use = profiles.repository(profiles.list_profiles().front().identifier);
  // Made while descriptors are still free, and held by nobody in this test. Its identifier is what
  // the request needs once none is left.
  const std::string other = profiles.create_profile("Autre").identifier;
  httplib::Client c = client();
  c.set_keep_alive(true);
  // Opens the connection that the next request will reuse. Once the descriptors are gone, no new
  // socket could be made, and the test would meet a failed connection instead of the server's 503.
  ASSERT_EQ(c.Get("/api/health")->status, 200);
  {
    // The descriptors are held only within this block. The same request is sent again after it and
    // must then succeed, so the failure has left nothing broken in the profile.
    corvanthel::testing::ExhaustedDescriptors exhausted;
    auto answer = c.Get("/api/profiles/" + other + "/persons");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, lacking_descriptors_body());
  }
  auto persons = c.Get("/api/profiles/" + other + "/persons");
  ASSERT_TRUE(persons);
  EXPECT_EQ(persons->status, 200);
  // Made on a new client, unlike the request before it: the server must also have gone on
  // accepting connections.
  EXPECT_EQ(client().Get("/api/health")->status, 200);
  auto created = client().Post("/api/profiles", R"({"name": "Nouveau"})", "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << created->body;
}

// No server here: the tests call stop() on the lifespan themselves, then look at the objects and
// files that remain. Each test's application is a local variable, so it is gone before root_.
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
  // Kept on purpose across the stop: the manager must close the database even while someone holds
  // its repository, and a later read must throw.
  auto repository = profiles->repository(identifier);
  std::istringstream older("0 HEAD\n1 CHAR UTF-8\n0 @I1@ INDI\n1 NAME Jean /Dupont/\n0 TRLR\n");
  std::istringstream newer("0 HEAD\n1 CHAR UTF-8\n0 @I1@ INDI\n1 NAME Marie /Durand/\n0 TRLR\n");
  // Only the path is kept. The staged graph returned by stage() is let go at the end of the
  // statement, so nothing but the application's store holds it, and the stop can remove its
  // directory.
  const std::filesystem::path older_directory =
      application->state().staged_graphs->stage(older, "older")->directory;
  const std::filesystem::path newer_directory =
      application->state().staged_graphs->stage(newer, "newer")->directory;
  ASSERT_TRUE(fs::exists(older_directory / "family.db"));

  application->lifespan().stop();
  EXPECT_TRUE(application->state().staged_graphs->closed());
  EXPECT_EQ(application->state().staged_graphs->size(), 0u);
  EXPECT_FALSE(fs::exists(older_directory));
  EXPECT_FALSE(fs::exists(newer_directory));
  EXPECT_ANY_THROW(repository->all_persons());
  // SQLite removes the write-ahead log when the last connection to a database closes properly. A
  // log still there would mean that a connection had been left open.
  EXPECT_FALSE(fs::exists(root_.path() / "profiles" / identifier / "corvanthel.sqlite3-wal"));
}

TEST_F(FactoryLifespan, AStagedGraphStillHeldOutlivesTheStopAndGoesWithItsHolder) {
  auto application = build();
  const auto profiles = application->state().profiles;
  auto repository = profiles->repository(profiles->list_profiles().front().identifier);
  std::istringstream file("0 HEAD\n1 CHAR UTF-8\n0 @I1@ INDI\n1 NAME Jean /Dupont/\n0 TRLR\n");
  // Unlike in the previous test, the graph itself is kept, not just its path. The stop closes the
  // profile's repository, but this one must still count its one person, so that a request under
  // way can finish.
  auto held = application->state().staged_graphs->stage(file, "held");

  application->lifespan().stop();
  EXPECT_ANY_THROW(repository->all_persons());
  EXPECT_EQ(held->repository->count_persons(), 1);
  // Copied before the reset, since the path belongs to the graph that is about to go. Letting go
  // of the last holder is what removes the directory.
  const std::filesystem::path directory = held->directory;
  held.reset();
  EXPECT_FALSE(fs::exists(directory));
  // Once only.
  EXPECT_NO_THROW(application->lifespan().stop());
}

TEST(Lifespan, StepsAddedFromSeveralThreadsAllRunAtTheStop) {
  app::Lifespan lifespan;
  std::atomic<int> ran{0};
  constexpr int THREADS = 8;
  constexpr int STEPS = 2000;
  std::vector<std::thread> adders;
  for (int t = 0; t < THREADS; ++t) {
    adders.emplace_back([&] {
      // Eight threads add 2000 steps each, so 16000 must run: a list of steps without a lock would
      // lose some or crash. The threads are joined before the stop, because a step added later is
      // dropped, as the next test shows.
      for (int i = 0; i < STEPS; ++i) lifespan.on_stop([&] { ++ran; });
    });
  }
  for (std::thread& adder : adders) adder.join();
  lifespan.stop();
  EXPECT_EQ(ran.load(), THREADS * STEPS);
}

TEST(Lifespan, AStepAddedDuringTheStopNeverRunsAndBreaksNothing) {
  app::Lifespan lifespan;
  std::atomic<bool> stopping{false};
  std::atomic<int> late_ran{0};
  // This step opens the window the test needs: it raises the flag from inside stop(), then holds
  // the stop for 20 ms while the other thread adds its steps.
  lifespan.on_stop([&] {
    stopping = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  std::thread late([&] {
    while (!stopping) std::this_thread::yield();
    // Some of these may arrive during the stop and others after it. Neither kind may run, so the
    // result does not depend on how the threads are scheduled.
    for (int i = 0; i < 1000; ++i) lifespan.on_stop([&] { ++late_ran; });
  });
  lifespan.stop();
  late.join();
  EXPECT_TRUE(lifespan.stopped());
  EXPECT_EQ(late_ran.load(), 0);
  // A second stop does nothing: in particular, it must not pick up the steps that came too late
  // for the first.
  EXPECT_NO_THROW(lifespan.stop());
  EXPECT_EQ(late_ran.load(), 0);
}

}  // namespace
