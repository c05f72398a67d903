/*
 * Registers the Swagger UI and ReDoc pages on the application, along with the script that starts
 * Swagger UI. Each page is built once as a string while the routes are being declared, and its
 * handler then answers with that same string. Whether a viewer is installed is decided at that
 * moment, by looking for one script in its directory: if found, the real page and a static mount
 * of the directory are added, otherwise a notice linking to the description. Text taken from the
 * description is escaped before it is joined into the HTML.
 */
#include "corvanthel/http/documentation_pages.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvanthel::http {
namespace fs = std::filesystem;
namespace {

// Goes through the text once, so the ampersands it writes are not escaped again: a<b & c becomes
// a&lt;b &amp; c. Both kinds of quote are replaced too, because the results also go inside quoted
// attributes such as href and data-url.
std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string missing_viewer_page(const ApiDescription& description, std::string_view viewer) {
  const MissingViewerNotice& notice = description.missing_viewer;
  const std::string openapi = escape_html(description.openapi_path);
  const std::string link = "<a href=\"" + openapi + "\">" + openapi + "</a>";
  // The sentence is placed in the page as HTML, since it has to carry the link's anchor. An
  // application's own sentence must therefore return markup, with any plain text in it already
  // escaped.
  const std::string sentence =
      notice.sentence ? notice.sentence(viewer, link)
                      : "The " + std::string(viewer) +
                            " viewer is not installed; the API description stays available at " + link + ".";
  std::string page = "<!DOCTYPE html>\n<html";
  if (!notice.language.empty()) page += " lang=\"" + escape_html(notice.language) + "\"";
  return page + "><head><meta charset=\"utf-8\"><title>" + escape_html(description.title) +
         "</title></head><body><p>" + sentence + "</p></body></html>\n";
}

// The two references point into the ApiDescription, so a Viewer must not outlive it. It is only
// used while the page is being added, and the handler captures the finished page instead.
struct Viewer {
  std::string_view name;  // as the notice names it
  const char* route_name;
  const char* mount_name;
  const std::string& path;
  const fs::path& directory;
  const char* script;  // the file whose presence says the viewer is installed
};

// The viewer's page at its path: `installed_page` with the viewer's directory
// mounted below that path, or the notice when the viewer is not installed.
void add_viewer_page(Application& application, const ApiDescription& description, const Viewer& viewer,
                     const std::function<std::string()>& installed_page) {
  // With the error code, a directory that cannot be examined counts as not installed instead of
  // throwing. An empty directory setting is ruled out first, as the script name alone would be
  // looked up in the working directory.
  std::error_code error;
  const bool installed = !viewer.directory.empty() && fs::exists(viewer.directory / viewer.script, error);
  std::string page = installed ? installed_page() : missing_viewer_page(description, viewer.name);
  application.add_route(
      Route{.method = "GET",
            .path = viewer.path,
            .name = viewer.route_name,
            .handler = [page = std::move(page)](RequestContext&) { return Response::html(page); },
            .include_in_schema = false});
  // Without the viewer there is nothing to mount, and the notice needs no other file.
  if (installed)
    application.mount_static(viewer.path, viewer.directory, StaticMountOptions{viewer.mount_name, {}});
}

}  // namespace

void add_documentation_pages(Application& application, const ApiDescription& description) {
  const std::string title = escape_html(description.title);
  const std::string openapi = escape_html(description.openapi_path);

  // Swagger UI: its own bundle and style from the installed copy, started by
  // a small script of ours (declared before the mount that would shadow it).
  application.add_route(
      Route{.method = "GET",
            .path = description.docs_path + "/start.js",
            .name = "swagger_ui_start",
            .handler =
                [](RequestContext&) {
                  // The script is a constant: it takes the description's address from the page's
                  // data-url attribute, where the browser has already undone the HTML escaping.
                  // Waiting for the load event ensures that the bundle has run and defined
                  // SwaggerUIBundle.
                  Response response(200);
                  response.set_body(
                      "window.addEventListener('load', function () {\n"
                      "  var node = document.getElementById('swagger-ui');\n"
                      "  window.ui = SwaggerUIBundle({url: node.getAttribute('data-url'), dom_id: "
                      "'#swagger-ui', deepLinking: true, validatorUrl: null});\n"
                      "});\n",
                      "text/javascript; charset=utf-8");
                  return response;
                },
            .include_in_schema = false});
  const std::string docs = escape_html(description.docs_path);
  // The lambda may capture by reference because add_viewer_page calls it, if at all, before
  // returning. With a docs path of /docs, the page loads /docs/swagger-ui-bundle.js from the mount
  // and /docs/start.js from the route above.
  add_viewer_page(application, description,
                  {"Swagger UI", "swagger_ui_html", "swagger-ui", description.docs_path,
                   description.swagger_ui_directory, "swagger-ui-bundle.js"},
                  [&] {
                    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                           " - Swagger UI</title><link rel=\"stylesheet\" href=\"" + docs +
                           "/swagger-ui.css\"></head><body><div id=\"swagger-ui\" data-url=\"" + openapi +
                           "\"></div><script src=\"" + docs +
                           "/swagger-ui-bundle.js\"></script><script src=\"" + docs +
                           "/start.js\"></script></body></html>\n";
                  });

  const std::string redoc = escape_html(description.redoc_path);
  // ReDoc needs no start script: its bundle finds the redoc element and reads spec-url from it.
  add_viewer_page(application, description,
                  {"ReDoc", "redoc_html", "redoc", description.redoc_path, description.redoc_directory,
                   "redoc.standalone.js"},
                  [&] {
                    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                           " - ReDoc</title></head><body><redoc spec-url=\"" + openapi +
                           "\"></redoc><script src=\"" + redoc +
                           "/redoc.standalone.js\"></script></body></html>\n";
                  });
}

}  // namespace corvanthel::http
