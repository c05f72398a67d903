// The documentation pages over the whole chain: the viewers' pages and
// scripts served from the directories the application gives, and the
// application's notice when a viewer is not installed.
#include "corvanthel/http/documentation_pages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/file_contents.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace http = corvanthel::http;
namespace fs = std::filesystem;
using corvanthel::testing::read_file;
using corvanthel::testing::write_file;

namespace {

// Viewer directories of the test's own: the layer serves whatever copy the
// application points it at.
class DocumentationPages : public ::testing::Test {
 protected:
  // The three contents differ, so comparing a served body with its text also shows which file was
  // read.
  void SetUp() override {
    write_file(root_ / "swagger" / "swagger-ui-bundle.js", "var SwaggerUIBundle = 1;");
    write_file(root_ / "swagger" / "swagger-ui.css", ".swagger-ui {}");
    write_file(root_ / "redoc" / "redoc.standalone.js", "var Redoc = 1;");
  }

  // Hands the request straight to the application, with no server or socket between. Only the
  // method and the path are set; the other fields keep their defaults.
  static http::Response get(const http::Application& app, const std::string& path) {
    http::Request request;
    request.method = "GET";
    request.path = path;
    return app.handle(request);
  }

  corvanthel::testing::TemporaryDirectory directory_;
  // Initialised from directory_, so it has to stay declared after it: members are built in the
  // order of their declaration.
  const fs::path root_ = directory_.path();
};

}  // namespace

TEST_F(DocumentationPages, ServeTheGivenViewersFromOurOwnOrigin) {
  // The title holds the three characters that HTML must escape; both pages have to show it as
  // &lt;&amp;&gt;, never raw.
  http::Application app(http::ApiDescription{
      .title = "Arbre <&>", .swagger_ui_directory = root_ / "swagger", .redoc_directory = root_ / "redoc"});
  app.enable_api_description();
  struct Case {
    const char* path;
    const char* type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/docs", "text/html; charset=utf-8",
       "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Arbre &lt;&amp;&gt; - Swagger UI</title>"
       "<link rel=\"stylesheet\" href=\"/docs/swagger-ui.css\"></head><body><div id=\"swagger-ui\" "
       "data-url=\"/openapi.json\"></div><script src=\"/docs/swagger-ui-bundle.js\"></script><script "
       "src=\"/docs/start.js\"></script></body></html>\n"},
      {"/docs/start.js", "text/javascript; charset=utf-8",
       "window.addEventListener('load', function () {\n"
       "  var node = document.getElementById('swagger-ui');\n"
       "  window.ui = SwaggerUIBundle({url: node.getAttribute('data-url'), dom_id: '#swagger-ui', "
       "deepLinking: "
       "true, validatorUrl: null});\n"
       "});\n"},
      {"/docs/swagger-ui.css", "text/css; charset=utf-8", ".swagger-ui {}"},
      {"/redoc", "text/html; charset=utf-8",
       "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Arbre &lt;&amp;&gt; - "
       "ReDoc</title></head>"
       "<body><redoc spec-url=\"/openapi.json\"></redoc><script src=\"/redoc/redoc.standalone.js\"></script>"
       "</body></html>\n"},
      {"/redoc/redoc.standalone.js", "text/javascript; charset=utf-8", "var Redoc = 1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const http::Response answer = get(app, c.path);
    // A failed EXPECT lets the loop go on, so one wrong page does not hide the results of the
    // others.
    EXPECT_EQ(answer.status(), 200);
    // ASSERT rather than EXPECT, because the next line dereferences the pointer; a missing header
    // ends the test here.
    ASSERT_NE(answer.header("content-type"), nullptr);
    EXPECT_EQ(*answer.header("content-type"), c.type);
    // A response may name a file instead of carrying its bytes. Reading that file here lets one
    // expected text serve for both kinds of answer.
    const std::string body = answer.has_file() ? read_file(answer.file_body()->path) : answer.body();
    EXPECT_EQ(body, c.body);
  }
}

// Each case builds its own application with another notice. The Swagger UI page is compared whole,
// while for ReDoc it is enough that the viewer is named.
TEST_F(DocumentationPages, SayInTheApplicationsWordsThatAViewerIsMissing) {
  struct Case {
    const char* name;
    http::MissingViewerNotice notice;
    const char* docs;
  };
  // The first case leaves the notice at its defaults and so pins the built-in English sentence. No
  // case sets a title, hence "API" in both pages.
  const std::vector<Case> cases = {
      {"the layer's own words",
       {},
       "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>API</title></head><body><p>"
       "The Swagger UI viewer is not installed; the API description stays available at "
       "<a href=\"/openapi.json\">/openapi.json</a>.</p></body></html>\n"},
      {"the application's words",
       {.language = "fr",
        .sentence =
            [](std::string_view viewer, std::string_view link) {
              // The link arrives as a finished anchor element: this function adds no markup, yet
              // the expected page holds the whole anchor around /openapi.json.
              return "Sans " + std::string(viewer) + " : " + std::string(link) + ".";
            }},
       "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\"><title>API</title></head><body><p>"
       "Sans Swagger UI : <a href=\"/openapi.json\">/openapi.json</a>.</p></body></html>\n"},
  };
  // SetUp runs once for the test and not once per case, so in the second round the bundle is
  // already gone; fs::remove then returns false without throwing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The swagger directory lacks its bundle; the redoc directory is absent.
    fs::remove(root_ / "swagger" / "swagger-ui-bundle.js");
    http::Application app(http::ApiDescription{.swagger_ui_directory = root_ / "swagger",
                                               .redoc_directory = root_ / "absent",
                                               .missing_viewer = c.notice});
    app.enable_api_description();
    const http::Response docs = get(app, "/docs");
    // A missing viewer is no error for the client: the notice comes with status 200, like the page
    // it replaces.
    EXPECT_EQ(docs.status(), 200);
    EXPECT_EQ(docs.body(), c.docs);
    const http::Response redoc = get(app, "/redoc");
    EXPECT_EQ(redoc.status(), 200);
    EXPECT_NE(redoc.body().find("ReDoc"), std::string::npos);
    // Without the viewer nothing is mounted in its place.
    EXPECT_EQ(get(app, "/docs/swagger-ui.css").status(), 404);
  }
}
