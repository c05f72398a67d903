// The whole chain over real loopback HTTP: routing, validation order, error
// shapes, gzip, static files, file answers, uploads and the API description.
#include "corvanthel/http/application.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "corvanthel/http/gzip.hpp"
#include "corvanthel/http/json.hpp"
#include "corvanthel/http/server.hpp"
#include "tests/file_contents.hpp"

namespace http = corvanthel::http;
namespace fs = std::filesystem;

namespace {

// Both values are 32 lower-case hexadecimal digits and so pass the identifier pattern. The profile
// dependency accepts just the first, which lets a test tell a well-formed but unknown profile
// (404) from a malformed one (422).
const std::string KNOWN_PROFILE = "0123456789abcdef0123456789abcdef";
const std::string OTHER_PROFILE = "fedcba9876543210fedcba9876543210";

// Derives from std::invalid_argument on purpose: both types get an exception handler in SetUp, so
// a DomainFault matches two of them and the nearer one has to win.
class DomainFault : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// Has no handler of its own; it must be answered by the one for DomainFault, its direct base, and
// not by the one for std::invalid_argument further up.
class DerivedDomainFault : public DomainFault {
 public:
  using DomainFault::DomainFault;
};
// Stands outside the std::invalid_argument family, so its 404 can come from no handler but its
// own.
class MissingThing : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// Record used as request body, answer and published schema. The name needs 1 to 10 characters;
// count may be left out but must lie in 1 to 99 when sent; note may be absent and is then written
// as null.
struct Item {
  std::string name;
  std::int64_t count = 1;
  std::optional<std::string> note;
  static const http::Record<Item>& record() {
    // A function-local static is built once, on first use, and the language makes that
    // initialisation thread-safe, which matters because handlers run on server threads. The member
    // pointers tie each JSON name to its struct field, so a new field needs an entry here to be
    // read or written.
    static const http::Record<Item> table{
        "Item", "One thing.",
        {http::field("name", &Item::name, {.min_length = 1, .max_length = 10}),
         http::field("count", &Item::count, {.required = false, .ge = 1, .le = 99}),
         http::field("note", &Item::note, {.required = false})}};
    return table;
  }
};

using corvanthel::testing::read_file;
using corvanthel::testing::write_file;

// Builds one application with a route for each behaviour under test and serves it on a loopback
// port for the length of a single test. Handlers and clean-up callbacks capture this and run on
// server threads, so the server has to be stopped before the members they touch go away.
class ApplicationOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel processes out of each
    // other's directories. The remove_all that follows clears what an aborted run with the same id
    // may have left behind.
    root_ = fs::temp_directory_path() / ("corvanthel-http-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "static" / "sub");
    write_file(root_ / "static" / "app.js", "console.log('corvanthel');\n");
    write_file(root_ / "static" / "sub" / "style.css", "body{}\n");
    // Lies beside the static directory, not in it. The link created next points at it from inside
    // the mount, so a check on the text of the path alone would not notice the escape.
    write_file(root_ / "secret.txt", "outside the mount");
    fs::create_symlink(root_ / "secret.txt", root_ / "static" / "link.txt");
    // Ten bytes whose values equal their offsets, so a range such as 2-5 must give "2345".
    write_file(root_ / "export.bin", "0123456789");
    write_file(root_ / "static" / "empty.css", "");
    write_file(root_ / "empty.bin", "");

    http::Router items("/api/items", {"items"});
    // The empty path makes the route answer at the prefix itself, "/api/items", without a trailing
    // slash. The body is 12 bytes long, a number the HEAD test relies on.
    items.add({.method = "GET", .path = "", .name = "list_items", .description = "List the items.",
               .handler = [](http::RequestContext&) { return http::Response::json_text(R"({"items":[]})"); }});
    // The handler echoes every parsed parameter, so the tests can read conversions and defaults
    // from the body. The third parameter is sent as "v" in the URL but looked up as "version" in
    // the context. Validation errors are listed in this order of declaration, whatever the order
    // in the query.
    items.add({.method = "GET",
               .path = "/{item_id}",
               .name = "read_item",
               .parameters = {http::Parameter::path("item_id"),
                              http::Parameter::query("limit", http::ParameterType::Integer,
                                                     {.required = false, .ge = 1, .le = 100}, 10),
                              http::Parameter::query("version", http::ParameterType::Text, {.required = false},
                                                     nullptr, "v"),
                              http::Parameter::query("format", http::ParameterType::Enumeration,
                                                     {.required = false, .literals = {"ged", "zip"}}, "ged"),
                              http::Parameter::query("adoptive", http::ParameterType::Boolean, {.required = false},
                                                     true)},
               .handler = [](http::RequestContext& c) {
                 std::string out;
                 http::JsonWriter w(out);
                 w.begin_object().key("item").string(c.text("item_id")).key("limit").integer(c.integer("limit"));
                 // Without a "v" in the query this value is null, so it is written as a JSON value
                 // and not through text() like the fields around it.
                 w.key("version").value(*c.parameter("version"));
                 w.key("format").string(c.text("format")).key("adoptive").boolean(c.boolean("adoptive")).end_object();
                 return http::Response::json_text(out);
               }});
    // "/{item_id}" is declared earlier with the same method and also matches "/fixed", so this
    // handler must not be reached. Moving it above read_item would break the first-match test.
    items.add({.method = "GET", .path = "/fixed", .name = "shadowed",
               .handler = [](http::RequestContext&) { return http::Response::text("never"); }});
    // Shares its path with read_item, which is why a 405 there has to gather its allowed methods
    // from two routes.
    items.add({.method = "DELETE", .path = "/{item_id}", .name = "delete_item",
               .parameters = {http::Parameter::path("item_id")},
               .handler = [](http::RequestContext&) { return http::Response::empty(204); }});
    // The body type appears twice: .body<Item>() on the route declares what to parse and publish,
    // and c.body<Item>() in the handler fetches the parsed result. The status is likewise given
    // both to json_response and to .answer, which feeds the description.
    items.add({.method = "POST", .path = "", .name = "create_item",
               .handler = [](http::RequestContext& c) {
                 return http::json_response(c.body<Item>(), 201);
               }})
        .body<Item>()
        .answer<Item>(201);
    app_.include_router(items);

    http::Router profile("/api/profiles/{profile_identifier}", {"persons"});
    // The pattern is checked before resolve runs: "abc" yields a 422 entry and no lookup, while a
    // well-formed unknown identifier reaches the throw and becomes a 404. The string given to
    // provide is fetched in the handler by its type, through get<std::string>().
    profile.dependency({.name = "repository",
                        .parameters = {http::Parameter::path(
                            "profile_identifier", {.pattern = &http::hexadecimal_identifier_pattern()})},
                        .resolve = [](http::RequestContext& c) {
                          if (c.text("profile_identifier") != KNOWN_PROFILE) throw MissingThing("profile");
                          c.provide<std::string>("repository of " + c.text("profile_identifier"));
                        }});
    profile.add({.method = "PUT", .path = "/items", .name = "replace_item",
                 .handler = [](http::RequestContext& c) {
                   return http::Response::json(http::JsonObject{{"repository", c.get<std::string>()},
                                                                {"name", c.body<Item>().name}});
                 }})
        .body<Item>();
    app_.include_router(profile);

    // Throws a different exception for each kind, to exercise the handlers registered further
    // down. An unlisted kind falls through to the last throw, a plain std::runtime_error that none
    // of them covers.
    app_.add_route({.method = "GET", .path = "/api/fault/{kind}", .name = "fault",
                    .parameters = {http::Parameter::path("kind")},
                    .handler = [](http::RequestContext& c) -> http::Response {
                      const std::string& kind = c.text("kind");
                      if (kind == "domain") throw DomainFault("Date impossible.");
                      if (kind == "derived") throw DerivedDomainFault("Plus précis.");
                      if (kind == "value") throw std::invalid_argument("plain value error");
                      if (kind == "missing") throw MissingThing("a1b2");
                      if (kind == "http") throw http::HttpError(409, "Conflit de noms.");
                      // The word "secret" is a marker: the exception test searches the headers of
                      // the 500 answer for it.
                      throw std::runtime_error("secret internal text");
                    }});
    app_.add_route({.method = "GET", .path = "/api/sized", .name = "sized",
                    .parameters = {http::Parameter::query("n", http::ParameterType::Integer, {.ge = 2, .le = 1 << 22})},
                    .handler = [](http::RequestContext& c) {
                      // A JSON string body of exactly n bytes.
                      return http::Response::json_text("\"" + std::string(static_cast<std::size_t>(c.integer("n")) - 2, 'a') + "\"");
                    }});
    app_.add_route({.method = "GET", .path = "/api/export", .name = "export",
                    .handler = [this](http::RequestContext&) {
                      // Works on a numbered copy, since the callback deletes the file it has sent.
                      // The numbers start at 1 and let the range test look for leftovers by name.
                      fs::path copy = root_ / ("export-" + std::to_string(++exports_) + ".bin");
                      fs::copy_file(root_ / "export.bin", copy);
                      // The callback runs after this handler has returned, so copy is captured by
                      // value; a reference would dangle. The file is removed before the outcome is
                      // recorded, and on failure as well as on success.
                      return http::Response::file(copy, "application/octet-stream", [this, copy](bool success) {
                        fs::remove(copy);
                        record_finished(success);
                      });
                    }});
    // Sends the shared empty file itself, so the callback just records the outcome and deletes
    // nothing.
    app_.add_route({.method = "GET", .path = "/api/empty-export", .name = "empty_export",
                    .handler = [this](http::RequestContext&) {
                      return http::Response::file(root_ / "empty.bin", "application/octet-stream",
                                                  [this](bool success) { record_finished(success); });
                    }});
    // The photo is capped at 1 << 20 bytes, or 1048576. The comparison with expected_upload_
    // happens here, while the temporary file still exists, so a test must set that member before
    // it posts.
    app_.add_route({.method = "POST", .path = "/api/upload", .name = "upload",
                    .parameters = {http::Parameter::file("photo", 1 << 20), http::Parameter::form("title")},
                    .handler = [this](http::RequestContext& c) {
                      const http::UploadedFile* photo = c.file("photo");
                      // Kept so that the test can check, once the answer has arrived, that the
                      // temporary file is gone.
                      upload_path_ = photo->path;
                      return http::Response::json(http::JsonObject{
                          {"title", c.text("title")},
                          {"filename", photo->filename},
                          {"size", static_cast<std::int64_t>(photo->size)},
                          {"same", read_file(photo->path) == expected_upload_}});
                    }});
    // The file parameter belongs to the dependency and not to the route, so the multipart parser
    // has to collect file parameters from both places. The dependency has no resolve step.
    app_.add_route({.method = "POST", .path = "/api/attach", .name = "attach",
                    .handler = [](http::RequestContext& c) {
                      return http::Response::text(read_file(c.file("piece")->path));
                    },
                    .dependencies = {{.name = "attachment", .parameters = {http::Parameter::file("piece", 1 << 20)}}}});
    app_.add_route({.method = "GET", .path = "/api/redirect", .name = "redirect",
                    .handler = [](http::RequestContext&) {
                      http::Response response = http::Response::redirect("/personnes?a=1");
                      // Two headers of the same name: add_header must append, because replacing
                      // would lose the first cookie.
                      response.add_header("set-cookie", "first=1; HttpOnly; Path=/");
                      response.add_header("set-cookie", "second=2; Path=/");
                      return response;
                    }});
    app_.add_route({.method = "GET", .path = "/api/inject", .name = "inject",
                    .parameters = {http::Parameter::query("name", http::ParameterType::Text)},
                    .handler = [](http::RequestContext& c) {
                      http::Response response = http::Response::text("ok");
                      // Copies decoded request text straight into a header value, which is the
                      // situation the header-splitting test needs.
                      response.add_header("x-name", c.text("name"));
                      return response;
                    }});
    app_.mount_static("/static", root_ / "static", {.name = "static", .cache_control = "no-cache"});

    // Registered before the handler for DomainFault although it covers a base of it. If the first
    // matching handler won, a DomainFault would be answered with 400 "valeur" instead of 422 and
    // its own text.
    app_.add_exception_handler<std::invalid_argument>([](const std::invalid_argument&, const http::Request&) {
      return http::Response::detail(400, "valeur");
    });
    app_.add_exception_handler<DomainFault>([](const DomainFault& e, const http::Request&) {
      return http::Response::detail(422, e.what());
    });
    app_.add_exception_handler<MissingThing>([](const MissingThing&, const http::Request&) {
      return http::Response::detail(404, "Élément introuvable.");
    });
    // Marks the answers that pass through it with x-layer. When next throws, the line that adds
    // the header is skipped, so its absence shows that an exception travelled past this layer. The
    // refusal returns without calling next, so nothing further in ever sees it; its 5000 bytes are
    // well over the compression threshold.
    app_.add_middleware([](const http::Request& request, const http::Next& next) {
      if (request.path == "/api/refused") {
        http::Response refusal = http::Response::text(std::string(5000, 'r'), 400);
        refusal.add_header("x-layer", "outer");
        return refusal;
      }
      http::Response response = next(request);
      response.add_header("x-layer", "outer");
      return response;
    });
    app_.enable_api_description();

    // Started last, once routes, handlers and middleware are in place, because requests are served
    // on other threads from here on. The port is known only after start(), so the client comes
    // after it.
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // Leaves compressed bodies as received, so the gzip test can see the header and inflate the
    // bytes itself.
    client_->set_decompress(false);
    // The tests write their own escapes, such as %2e%2e and %0D%0A; encoding the path again would
    // change what they send.
    client_->set_url_encode(false);
  }

  // The client goes first, to close its kept-alive connection, then the server, and the files
  // last, since running handlers may still use them. Some tests have already reset the client and
  // stopped the server, so this also relies on a second stop() being harmless.
  void TearDown() override {
    client_.reset();
    server_->stop();
    server_.reset();
    fs::remove_all(root_);
  }

  // The result is empty when the transport fails, so callers assert it before they read through
  // it.
  httplib::Result get(const std::string& path, httplib::Headers headers = {}) { return client_->Get(path, headers); }

  fs::path root_;
  http::Application app_{http::ApiDescription{.title = "Corvanthel", .version = "0.16.0"}};
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<httplib::Client> client_;
  // Clean-ups run on the server's threads, several at once.
  void record_finished(bool success) {
    std::lock_guard<std::mutex> hold(finished_mutex_);
    finished_.push_back(success);
  }

  // Changed on a server thread without a lock. That holds as long as tests ask for exports one
  // after another; sending them in parallel would need an atomic or a mutex.
  int exports_ = 0;
  std::mutex finished_mutex_;
  // Outcomes in order of completion. Tests read it without the mutex, which is sound only after
  // server_->stop() has ended the threads that write to it.
  std::vector<bool> finished_;
  fs::path upload_path_;
  std::string expected_upload_;
};

}  // namespace

TEST_F(ApplicationOverHttp, FirstFullMatchWinsInDeclarationOrder) {
  // Sends "v" twice to show that the last value wins, giving "b". The "item":"fixed" in the answer
  // proves that read_item ran and not the route called shadowed.
  auto result = get("/api/items/fixed?limit=5&v=a&v=b");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"({"item":"fixed","limit":5,"version":"b","format":"ged","adoptive":true})");
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(result->get_header_value("x-layer"), "outer");
}

// A path that matches no route gives 404; one that matches with another method gives 405 and an
// allow header. That header joins the methods of the matching routes in order of declaration, with
// HEAD added after GET: "/api/items/abc" has GET and DELETE routes, hence "GET, HEAD, DELETE".
// "/api/items/" stays a 404 because {item_id} does not match an empty segment.
TEST_F(ApplicationOverHttp, AnswersUnknownPathsAndWrongMethodsWithTheFixedShapes) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::string allow;
  };
  const std::vector<Case> cases = {
      {"unknown path", "GET", "/api/nothing", 404, R"({"detail":"Not Found"})", ""},
      {"trailing slash is another path", "GET", "/api/items/", 404, R"({"detail":"Not Found"})", ""},
      {"known path, other method", "POST", "/api/items/abc", 405, R"({"detail":"Method Not Allowed"})",
       "GET, HEAD, DELETE"},
      {"collection with put", "PUT", "/api/items", 405, R"({"detail":"Method Not Allowed"})", "GET, HEAD, POST"},
      {"static mount refuses writes", "DELETE", "/static/app.js", 405, R"({"detail":"Method Not Allowed"})",
       "GET, HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand so that one loop can send any method, which the client's per-method helpers do
    // not allow.
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    auto result = client_->send(request);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(result->get_header_value("allow"), c.allow);
    // Shows that the fixed 404 and 405 answers are produced inside the middleware and not before
    // it.
    EXPECT_EQ(result->get_header_value("x-layer"), "outer");
  }
}

TEST_F(ApplicationOverHttp, HeadIsServedByGetWithoutBody) {
  auto head = client_->Head("/api/items");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  // The length the GET body would have: {"items":[]} is 12 bytes.
  EXPECT_EQ(head->get_header_value("Content-Length"), "12");
}

// Fixes the order of checks. Unreadable JSON ends the request at once, even with a malformed
// profile. Dependencies come next, so an unknown profile gives 404 although the name is empty as
// well. Plain validation errors do not stop the run: the malformed path identifier and both body
// errors arrive in one list, path first.
TEST_F(ApplicationOverHttp, ChecksTheBodyFirstThenDependenciesThenEveryField) {
  struct Case {
    const char* name;
    std::string profile;
    std::string body;
    int status;
    std::string expected;
  };
  // The 9 in the first case is the offset where parsing failed: the text {"name": with its
  // trailing blank has 9 characters, so the error lies at its end. The last case shows that
  // unknown fields are ignored.
  const std::vector<Case> cases = {
      {"invalid JSON before anything", "not-hex", "{\"name\": ", 422,
       R"({"detail":[{"type":"json_invalid","loc":["body",9],"msg":"JSON decode error","input":{}}]})"},
      {"unknown profile before the fields", OTHER_PROFILE, R"({"name":""})", 404,
       R"({"detail":"Élément introuvable."})"},
      {"malformed profile and bad body together", "abc", R"({"count":0})", 422,
       R"({"detail":[{"type":"string_pattern_mismatch","loc":["path","profile_identifier"],)"
       R"("msg":"String should match pattern '^[0-9a-f]{32}$'","input":"abc"},)"
       R"({"type":"missing","loc":["body","name"],"msg":"Field required","input":{"count":0}},)"
       R"({"type":"greater_than_equal","loc":["body","count"],"msg":"Input should be greater than or equal to 1","input":0}]})"},
      {"missing body", KNOWN_PROFILE, "", 422,
       R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
      {"null body is a missing body", KNOWN_PROFILE, "null", 422,
       R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
      {"valid", KNOWN_PROFILE, R"({"name":"Anne","ignored":true})", 200,
       R"({"repository":"repository of )" + KNOWN_PROFILE + R"(","name":"Anne"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = client_->Put("/api/profiles/" + c.profile + "/items", c.body, "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.expected);
  }
}

// Query text follows form rules: "+" means a blank, and escapes are decoded as UTF-8. The value
// "+7+" therefore becomes " 7 ", which the integer parser accepts as 7. A malformed escape such as
// %zz stays as written, and the lone byte FF turns into the replacement character, EF BF BD in
// UTF-8.
TEST_F(ApplicationOverHttp, DecodesQueryParametersAsFormText) {
  struct Case {
    const char* name;
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"defaults", "", R"({"item":"x","limit":10,"version":null,"format":"ged","adoptive":true})"},
      {"plus and escapes", "?v=a+b%2Fc%C3%A9&format=zip&adoptive=NO",
       R"({"item":"x","limit":10,"version":"a b/cé","format":"zip","adoptive":false})"},
      {"empty fields skipped, bare name is empty", "?&&v&limit=+7+",
       R"({"item":"x","limit":7,"version":"","format":"ged","adoptive":true})"},
      {"bad escape kept, bad bytes replaced", "?v=%zz%FF",
       "{\"item\":\"x\",\"limit\":10,\"version\":\"%zz\xEF\xBF\xBD\",\"format\":\"ged\",\"adoptive\":true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The query is appended as it stands, so a case brings its own "?" or, for the defaults,
    // nothing at all.
    auto result = get("/api/items/x" + c.query);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, c.expected);
  }
  // Literals are case-sensitive, so ZIP is refused, whereas the boolean NO was accepted above. The
  // errors come in the order the route declares its parameters, limit first, although the query
  // sends it last. The input is reported as the text "0", not as a number.
  auto bad = get("/api/items/x?format=ZIP&adoptive=peut-etre&limit=0");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 422);
  EXPECT_EQ(bad->body,
            R"({"detail":[{"type":"greater_than_equal","loc":["query","limit"],"msg":"Input should be greater than or equal to 1","input":"0"},)"
            R"({"type":"enum","loc":["query","format"],"msg":"Input should be 'ged' or 'zip'","input":"ZIP"},)"
            R"({"type":"bool_parsing","loc":["query","adoptive"],"msg":"Input should be a valid boolean, unable to interpret input","input":"peut-etre"}]})");
}

TEST_F(ApplicationOverHttp, ValidatesQueryParameters) {
  auto result = get("/api/items/x?limit=abc");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 422);
  EXPECT_EQ(result->body,
            R"({"detail":[{"type":"int_parsing","loc":["query","limit"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}]})");
  // n is declared without required = false and so is mandatory. A missing parameter reports a null
  // input, as there is nothing to echo.
  auto missing = get("/api/sized");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->body, R"({"detail":[{"type":"missing","loc":["query","n"],"msg":"Field required","input":null}]})");
}

TEST_F(ApplicationOverHttp, CreatesWith201AndDeletesWith204WithoutBody) {
  // The count is sent as the string "3" and comes back as the number 3: record fields convert
  // numeric text. The absent note is written out as null and not dropped.
  auto created = client_->Post("/api/items", R"({"name":"Zoë","count":"3"})", "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->body, R"({"name":"Zoë","count":3,"note":null})");
  auto deleted = client_->Delete("/api/items/abc");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  EXPECT_TRUE(deleted->body.empty());
  // With no body there is no media type to state.
  EXPECT_FALSE(deleted->has_header("Content-Type"));
}

// The handler for the nearest type in the exception's class hierarchy decides the answer.
// DerivedDomainFault has none, so DomainFault's applies and keeps the thrown text: 422 "Plus
// précis.".
TEST_F(ApplicationOverHttp, TranslatesExceptionsByTheNearestTypeAndHidesUnexpectedOnes) {
  struct Case {
    const char* kind;
    int status;
    std::string body;
    // False where the exception leaves the middleware unhandled; the answer is then made outside
    // it and carries no x-layer.
    bool through_layers;
  };
  const std::vector<Case> cases = {
      {"domain", 422, R"({"detail":"Date impossible."})", true},
      {"derived", 422, R"({"detail":"Plus précis."})", true},
      {"value", 400, R"({"detail":"valeur"})", true},
      {"missing", 404, R"({"detail":"Élément introuvable."})", true},
      {"http", 409, R"({"detail":"Conflit de noms."})", true},
      {"other", 500, "Internal Server Error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto result = get(std::string("/api/fault/") + c.kind);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(result->has_header("x-layer"), c.through_layers);
    // The 500 answer is plain text with a fixed body, so the message of the exception shows up
    // neither there nor in a header.
    if (!c.through_layers) {
      EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      for (const auto& header : result->headers) EXPECT_EQ(header.second.find("secret"), std::string::npos);
    }
  }
}

// The threshold is inclusive: 999 bytes go out as they are, 1000 are compressed. The middleware's
// refusal has 5000 bytes and a client that accepts gzip, yet stays uncompressed because
// compression happens further in, behind next.
TEST_F(ApplicationOverHttp, GzipsFromOneThousandBytesWhenAcceptedButNeverTheMiddlewaresOwnAnswers) {
  struct Case {
    const char* name;
    std::string path;
    std::string accept;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {"999 bytes", "/api/sized?n=999", "gzip, deflate, br", false},
      {"1000 bytes", "/api/sized?n=1000", "gzip, deflate, br", true},
      {"brotli only", "/api/sized?n=5000", "br", false},
      {"no header", "/api/sized?n=5000", "", false},
      {"refusal of the middleware", "/api/refused", "gzip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    // An empty accept means that the header is not set at all, which differs from sending it with
    // an empty value.
    if (!c.accept.empty()) headers.emplace("Accept-Encoding", c.accept);
    auto result = get(c.path, headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->has_header("Content-Encoding"), c.compressed);
    // Counts the header as well, since a second layer compressing the same answer would add it
    // twice.
    EXPECT_EQ(result->get_header_value_count("Content-Encoding"), c.compressed ? 1u : 0u);
    if (c.compressed) {
      EXPECT_EQ(result->get_header_value("Content-Encoding"), "gzip");
      EXPECT_EQ(result->get_header_value("Vary"), "Accept-Encoding");
      auto inflated = http::gzip_decompress(result->body);
      ASSERT_TRUE(inflated);
      // Holds because the one compressed case asks for n=1000; another compressed case of a
      // different size would need its own expected length.
      EXPECT_EQ(inflated->size(), 1000u);
    }
  }
}

TEST_F(ApplicationOverHttp, ServesStaticFilesWithEntityTagsAndRevalidation) {
  auto first = get("/static/app.js");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "console.log('corvanthel');\n");
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-cache");
  // Taken from a real answer and reused in the cases below, as both values depend on the file just
  // written.
  const std::string tag = first->get_header_value("ETag");
  const std::string modified = first->get_header_value("Last-Modified");
  ASSERT_FALSE(tag.empty());
  ASSERT_FALSE(modified.empty());

  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  // If-None-Match takes precedence over If-Modified-Since, so a foreign tag gives 200 even when
  // the date matches. Tags are compared weakly and within a list, which is why W/ before the tag
  // still matches. The file was written moments ago, so a date in 2001 is older and the file is
  // sent in full.
  const std::vector<Case> cases = {
      {"matching tag", {{"If-None-Match", tag}}, 304},
      {"tag in a weak list", {{"If-None-Match", "\"x\", W/" + tag}}, 304},
      {"other tag wins over a matching date", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", modified}}, 200},
      {"matching date", {{"If-Modified-Since", modified}}, 304},
      {"older date", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = get("/static/app.js", c.headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    // Checked for the 304 answers too, so that a revalidated copy keeps the same caching rule.
    EXPECT_EQ(result->get_header_value("Cache-Control"), "no-cache");
    if (c.status == 304) {
      EXPECT_TRUE(result->body.empty());
      EXPECT_EQ(result->get_header_value("ETag"), tag);
    }
  }
}

TEST_F(ApplicationOverHttp, RefusesEveryPathThatLeavesTheMountOrIsNoFile) {
  // Covers plain and percent-encoded "..", in both letter cases, the link to a file outside,
  // directories, a missing file and the bare mount. The forms with a doubled or encoded slash
  // matter because joining a std::filesystem path with an absolute one discards the left side, so
  // "/etc/passwd" would replace the mount directory.
  const std::vector<std::string> paths = {
      "/static/../secret.txt",   "/static/%2e%2e/secret.txt", "/static/sub/%2E%2E/%2e%2e/secret.txt",
      "/static/link.txt",        "/static/sub",               "/static/sub/",
      "/static/",                "/static/missing.js",        "/static//etc/passwd",
      "/static/%2fetc%2fpasswd", "/static",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto result = get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
    // secret.txt starts with "outside", so this catches a leak of its content whatever the status
    // says.
    EXPECT_EQ(result->body.find("outside"), std::string::npos);
  }
  // Counter-check: a subdirectory inside the mount must still be served, so the refusals above are
  // not due to nesting.
  auto nested = get("/static/sub/style.css");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->status, 200);
  EXPECT_EQ(nested->get_header_value("Content-Type"), "text/css; charset=utf-8");
}

// Range ends are inclusive: bytes=2-5 gives four bytes. A suffix of 3 on a file of 10 starts at 7,
// just like the open range 7-. A start past the end gives 416 with the full size in Content-Range
// and no body.
TEST_F(ApplicationOverHttp, FileAnswersHonourRangesAndCleanUpAfterSending) {
  struct Case {
    const char* name;
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {"whole", "", 200, "0123456789", ""},
      {"closed range", "bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"open range", "bytes=7-", 206, "789", "bytes 7-9/10"},
      {"suffix", "bytes=-3", 206, "789", "bytes 7-9/10"},
      {"past the end", "bytes=20-", 416, "", "bytes */10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    auto result = get("/api/export", headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(result->get_header_value("Content-Range"), c.content_range);
  }
  // Closing the connection and stopping the server come before the checks, because a client can
  // have the whole answer before the clean-up callback has run.
  client_.reset();
  server_->stop();
  // One clean-up for each request, the 416 included, so an export that sends none of its file is
  // removed as well.
  ASSERT_EQ(finished_.size(), cases.size());
  EXPECT_EQ(finished_.front(), true);
  // exports_ equals the number of copies made; with five cases it looks for export-1.bin to
  // export-5.bin.
  for (int i = 1; i <= exports_; ++i) EXPECT_FALSE(fs::exists(root_ / ("export-" + std::to_string(i) + ".bin")));
}

TEST_F(ApplicationOverHttp, EmptyFilesAreFramedWithALengthAndKeepTheConnection) {
  // Both paths are fetched over one kept-alive connection, where an answer without a clear end
  // would block or spoil the next one.
  client_->set_keep_alive(true);
  for (const char* path : {"/static/empty.css", "/api/empty-export"}) {
    SCOPED_TRACE(path);
    auto result = get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Length"), "0");
    EXPECT_TRUE(result->body.empty());
    auto head = client_->Head(path);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->get_header_value("Content-Length"), "0");
  }
  client_.reset();
  server_->stop();
  // Sent whole: the clean-up hears of a success, the HEAD aside.
  ASSERT_EQ(finished_.size(), 2u);
  // Two entries were recorded, one for the GET and one for the HEAD on the export; the static file
  // has no callback. The GET was sent first, so its outcome is at the front.
  EXPECT_TRUE(finished_.front());
}

// The JSON answer comes back whole with status 200, not as a 206 holding its first three bytes.
TEST_F(ApplicationOverHttp, RangeIsIgnoredOnEveryAnswerButFiles) {
  auto result = get("/api/items", {{"Range", "bytes=0-2"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"({"items":[]})");
}

TEST_F(ApplicationOverHttp, StreamsUploadsToTemporaryFilesAndRefusesThemOverTheCap) {
  // Set before the request because the handler compares the received file with it on a server
  // thread. No other request is running at this point.
  expected_upload_ = std::string(300000, 'p');
  httplib::MultipartFormDataItems items = {{"photo", expected_upload_, "portrait.jpg", "image/jpeg"},
                                           {"title", "Portrait", "", ""}};
  auto result = client_->Post("/api/upload", items);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"({"title":"Portrait","filename":"portrait.jpg","size":300000,"same":true})");
  // The upload's temporary file does not outlive its request; a handler that wants to keep the
  // data has to copy or move it.
  EXPECT_FALSE(fs::exists(upload_path_));

  // One byte over the cap of 1048576, the smallest size that must be refused.
  httplib::MultipartFormDataItems too_large = {{"photo", std::string((1 << 20) + 1, 'x'), "big.jpg", "image/jpeg"},
                                               {"title", "Big", "", ""}};
  auto refused = client_->Post("/api/upload", too_large);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, R"({"detail":"Fichier trop volumineux (maximum 1 Mo)."})");

  // The title is present, so the error list holds the photo alone.
  httplib::MultipartFormDataItems without_file = {{"title", "Rien", "", ""}};
  auto missing = client_->Post("/api/upload", without_file);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 422);
  EXPECT_EQ(missing->body, R"({"detail":[{"type":"missing","loc":["body","photo"],"msg":"Field required","input":null}]})");

  // A text part that states its media type is still a field, not a file.
  httplib::MultipartFormDataItems typed_field = {{"photo", expected_upload_, "portrait.jpg", "image/jpeg"},
                                                 {"title", "Typé", "", "text/plain; charset=utf-8"}};
  auto typed = client_->Post("/api/upload", typed_field);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->status, 200);
  EXPECT_EQ(typed->body, R"({"title":"Typé","filename":"portrait.jpg","size":300000,"same":true})");

  // The photo is within its cap here. Text fields have a limit of their own with a different
  // message, so a large field cannot slip past the file limit.
  httplib::MultipartFormDataItems huge_field = {{"photo", expected_upload_, "portrait.jpg", "image/jpeg"},
                                                {"title", std::string((1 << 20) + 1, 't'), "", ""}};
  auto huge = client_->Post("/api/upload", huge_field);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  EXPECT_EQ(huge->body, R"({"detail":"Formulaire trop volumineux (maximum 1 Mo de champs de texte)."})");

  httplib::MultipartFormDataItems piece = {{"piece", "acte de naissance", "acte.txt", "text/plain"}};
  auto attached = client_->Post("/api/attach", piece);
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->status, 200);
  EXPECT_EQ(attached->body, "acte de naissance");

  // The connection stays usable after each of them.
  auto after = get("/api/items");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// A chunked body does not announce its size, so the payload limit cannot be applied up front; the
// server answers 411 and asks for a length instead.
TEST_F(ApplicationOverHttp, RefusesChunkedRequestBodiesThatWouldEscapeThePayloadLimit) {
  httplib::Request request;
  request.method = "POST";
  request.path = "/api/items";
  request.headers.emplace("Transfer-Encoding", "chunked");
  request.headers.emplace("Content-Type", "application/json");
  // The zero-length chunk that ends a chunked body, written out by hand.
  request.body = "0\r\n\r\n";
  auto result = client_->send(request);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 411);
}

TEST_F(ApplicationOverHttp, LeavesACompressedRequestBodyAsSentInsteadOfInflatingIt) {
  // Inflating would let a few kilobytes on the wire become gigabytes in memory.
  const std::optional<std::string> packed = http::gzip_compress(R"({"name":"Anne"})");
  ASSERT_TRUE(packed);
  httplib::Request request;
  request.method = "POST";
  request.path = "/api/items";
  request.headers.emplace("Content-Encoding", "gzip");
  request.headers.emplace("Content-Type", "application/json");
  request.body = *packed;
  auto result = client_->send(request);
  ASSERT_TRUE(result);
  // The packed text is a valid Item, so inflating it would have led to a 201. The json_invalid
  // error proves that the parser was given the raw gzip bytes.
  EXPECT_EQ(result->status, 422);
  EXPECT_NE(result->body.find(R"("type":"json_invalid")"), std::string::npos);
}

TEST_F(ApplicationOverHttp, PublishesTheApiDescriptionFromTheRouteTables) {
  auto result = get("/openapi.json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  auto document = http::parse_json(result->body);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->find("openapi")->as_string(), "3.1.0");
  EXPECT_EQ(document->find("info")->find("title")->as_string(), "Corvanthel");
  EXPECT_EQ(document->find("info")->find("version")->as_string(), "0.16.0");
  const http::JsonValue* paths = document->find("paths");
  ASSERT_TRUE(paths);
  // The description leaves out its own route.
  EXPECT_EQ(paths->find("/openapi.json"), nullptr);
  const http::JsonValue* create = paths->find("/api/items")->find("post");
  ASSERT_TRUE(create);
  // The identifier is built from the route name, the path with its separators turned into
  // underscores, and the method; the summary is the name in title case.
  EXPECT_EQ(create->find("operationId")->as_string(), "create_item_api_items_post");
  EXPECT_EQ(create->find("summary")->as_string(), "Create Item");
  EXPECT_EQ(http::to_json(*create->find("tags")), R"(["items"])");
  EXPECT_EQ(http::to_json(*create->find("requestBody")),
            R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/Item"}}},"required":true})");
  EXPECT_NE(create->find("responses")->find("201"), nullptr);
  EXPECT_NE(create->find("responses")->find("422"), nullptr);
  // Index 2 is the version parameter, following item_id and limit in the order of declaration. It
  // is published under "v", the name a caller must send, and its title derives from that as well.
  const http::JsonValue* read = paths->find("/api/items/{item_id}")->find("get");
  EXPECT_EQ(http::to_json(read->find("parameters")->as_array()[2]),
            R"({"name":"v","in":"query","required":false,"schema":{"type":"string","default":null,"title":"V"}})");
  const http::JsonValue* schemas = document->find("components")->find("schemas");
  // The last name belongs to no C++ type: it is the schema generated for the multipart form of the
  // upload route, combining file and text fields.
  for (const char* name : {"Item", "HTTPValidationError", "ValidationError", "Body_upload_api_upload_post"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(schemas->find(name), nullptr);
  }
  // Every $ref points at a published schema.
  std::size_t at = 0;
  const std::string prefix = "\"#/components/schemas/";
  while ((at = result->body.find(prefix, at)) != std::string::npos) {
    // Steps over the prefix, so that the name runs from here to the closing quote and the next
    // search starts beyond this match.
    at += prefix.size();
    const std::string name = result->body.substr(at, result->body.find('"', at) - at);
    EXPECT_NE(schemas->find(name), nullptr) << name;
  }

  auto docs = get("/docs");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->status, 200);
  // The page must not refer to other hosts, so it also works without a network connection.
  EXPECT_EQ(docs->body.find("https://"), std::string::npos);
  EXPECT_EQ(docs->body.find("http://"), std::string::npos);
}

TEST(ServerBinding, RefusesASecondServerOnTheSamePort) {
  http::Application app;
  http::Server first(app);
  first.start();
  // Takes the port from the running first server, so the clash is certain and no fixed number has
  // to be free on the machine. The exception is expected from bind() itself, before second is
  // started.
  http::Server second(app, http::ServerOptions{.port = first.port()});
  EXPECT_THROW(second.bind(), std::runtime_error);
  first.stop();
}

TEST_F(ApplicationOverHttp, RedirectsWithCookiesAndNoBody) {
  auto result = get("/api/redirect");
  ASSERT_TRUE(result);
  // 303 makes the client follow with a GET whatever method it used before.
  EXPECT_EQ(result->status, 303);
  EXPECT_EQ(result->get_header_value("Location"), "/personnes?a=1");
  EXPECT_EQ(result->get_header_value_count("Set-Cookie"), 2u);
  EXPECT_EQ(result->get_header_value("Content-Length"), "0");
  EXPECT_FALSE(result->has_header("Content-Type"));
  EXPECT_TRUE(result->body.empty());
}

TEST_F(ApplicationOverHttp, NeverLetsRequestTextSplitAnAnswerHeader) {
  // %0D%0A decodes to a line break inside the value. Written out unchanged, it would end x-name
  // and turn the rest into a header called Injected. The request still succeeds, so the line break
  // must not cost the caller the answer.
  auto result = get("/api/inject?name=a%0D%0AInjected:%20yes");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_FALSE(result->has_header("Injected"));
}

// Calls handle() directly, with no server or client in between. Either of them might tidy up ".."
// in a path before routing, and the HTTP test would then pass without the application's own check
// having been exercised.
TEST(ApplicationInProcess, RefusesTraversalBeforeAnyServerNormalisation) {
  const fs::path root = fs::temp_directory_path() / ("corvanthel-http-inprocess-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "static");
  write_file(root / "static" / "index.html", "<p>ok</p>");
  write_file(root / "secret.txt", "outside");
  http::Application app;
  app.mount_static("/static", root / "static", {.name = "static"});
  struct Case {
    const char* path;
    int status;
  };
  const std::vector<Case> cases = {{"/static/index.html", 200},      {"/static/../secret.txt", 404},
                                   {"/static/./../secret.txt", 404}, {"/static/index.html/..", 404},
                                   {"/static/..", 404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request request;
    request.method = "GET";
    request.path = c.path;
    EXPECT_EQ(app.handle(request).status(), c.status);
  }
  // A missing directory is reported when it is mounted, not at the first request, which is why the
  // fixture creates its static directory before mounting.
  EXPECT_THROW(app.mount_static("/assets", root / "absent", {.name = "assets"}), std::invalid_argument);
  fs::remove_all(root);
}

// Random bytes as the body of a record route, through the whole chain: every
// answer is the route's own or a 422/404 of the fixed shapes, never a 500.
TEST(ApplicationProperty, RandomBodiesNeverReachTheServerErrorLayer) {
  http::Application app;
  http::Router router("/api/profiles/{profile_identifier}");
  router.dependency({.name = "profile",
                     .parameters = {http::Parameter::path("profile_identifier",
                                                          {.pattern = &http::hexadecimal_identifier_pattern()})},
                     .resolve = [](http::RequestContext& c) {
                       // Throws HttpError instead of MissingThing because this bare application
                       // registers no exception handlers, and a MissingThing would then count as
                       // an unexpected error.
                       if (c.text("profile_identifier") != KNOWN_PROFILE) throw http::HttpError(404, "Élément introuvable.");
                     }});
  router.add({.method = "PUT", .path = "/items", .name = "replace_item",
              .handler = [](http::RequestContext& c) { return http::json_response(c.body<Item>()); }})
      .body<Item>();
  app.include_router(router);
  // The fixed seed makes each run send the same bodies, so a failure can be repeated.
  std::mt19937 random(42);
  // Starts from a valid record, so that a few edits often leave something close to valid JSON and
  // reach deeper than pure noise would. The two-byte é gives the edits a UTF-8 sequence to break.
  const std::string seed = R"({"name":"Anne","count":3,"note":"é"})";
  for (int round = 0; round < 5000; ++round) {
    std::string body = seed;
    // One to eight edits. n is drawn once, in the loop header, and not again on each pass.
    for (int e = 0, n = 1 + static_cast<int>(random() % 8); e < n; ++e) {
      // The range includes body.size(), one past the last byte. That position is valid for an
      // insertion but not for an overwrite, hence the second condition below.
      const std::size_t at = random() % (body.size() + 1);
      if (random() % 2 == 0 && at < body.size()) {
        body[at] = static_cast<char>(random() % 256);
      } else {
        // JSON punctuation, pieces of numbers, and 0x80, which is not valid UTF-8 when it stands
        // alone.
        static const std::string alphabet = "{}[]\",:0e-\x80";
        body.insert(at, 1, alphabet[random() % alphabet.size()]);
      }
    }
    http::Request request;
    request.method = "PUT";
    // Each seventh round, starting with the first, uses "zz", which fails the pattern and gives
    // 422 even with a good body. The other rounds use the known profile, so the 404 of the
    // resolver does not occur here and 200 and 422 are the statuses left.
    request.path = "/api/profiles/" + (round % 7 == 0 ? std::string("zz") : KNOWN_PROFILE) + "/items";
    request.body = body;
    const http::Response response = app.handle(request);
    ASSERT_TRUE(response.status() == 200 || response.status() == 422) << response.status() << " " << body;
    // Refusals have to be valid JSON as well, even when they echo broken bytes from the body as
    // their input.
    ASSERT_TRUE(http::parse_json(response.body())) << response.body();
  }
}
