#include "corvanthel/http/documentation_pages.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvanthel::http {
namespace fs = std::filesystem;
namespace {

std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string missing_viewer_page(const ApiDescription& description, std::string_view viewer) {
  const MissingViewerNotice& notice = description.missing_viewer;
  const std::string openapi = escape_html(description.openapi_path);
  const std::string link = "<a href=\"" + openapi + "\">" + openapi + "</a>";
  const std::string sentence =
      notice.sentence ? notice.sentence(viewer, link)
                      : "The " + std::string(viewer) + " viewer is not installed; the API description stays available at " +
                            link + ".";
  std::string page = "<!DOCTYPE html>\n<html";
  if (!notice.language.empty()) page += " lang=\"" + escape_html(notice.language) + "\"";
  return page + "><head><meta charset=\"utf-8\"><title>" + escape_html(description.title) +
         "</title></head><body><p>" + sentence + "</p></body></html>\n";
}

bool has_file(const fs::path& directory, const char* name) {
  std::error_code error;
  return !directory.empty() && fs::exists(directory / name, error);
}

}  // namespace

void add_documentation_pages(Application& application, const ApiDescription& description) {
  const std::string title = escape_html(description.title);
  const std::string openapi = escape_html(description.openapi_path);

  // Swagger UI: its own bundle and style from the installed copy, and a
  // small start script of ours.
  const std::string docs = escape_html(description.docs_path);
  const std::string swagger_page =
      has_file(description.swagger_ui_directory, "swagger-ui-bundle.js")
          ? "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                " - Swagger UI</title><link rel=\"stylesheet\" href=\"" + docs +
                "/swagger-ui.css\"></head><body><div id=\"swagger-ui\" data-url=\"" + openapi +
                "\"></div><script src=\"" + docs + "/swagger-ui-bundle.js\"></script><script src=\"" + docs +
                "/start.js\"></script></body></html>\n"
          : std::string();
  application.add_route(Route{.method = "GET",
                              .path = description.docs_path,
                              .name = "swagger_ui_html",
                              .handler =
                                  [swagger_page, missing = missing_viewer_page(description, "Swagger UI")](
                                      RequestContext&) { return Response::html(swagger_page.empty() ? missing : swagger_page); },
                              .include_in_schema = false});
  application.add_route(Route{.method = "GET",
                              .path = description.docs_path + "/start.js",
                              .name = "swagger_ui_start",
                              .handler =
                                  [](RequestContext&) {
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
  if (!swagger_page.empty()) {
    application.mount_static(description.docs_path, description.swagger_ui_directory,
                             StaticMountOptions{"swagger-ui", {}});
  }

  const std::string redoc = escape_html(description.redoc_path);
  const std::string redoc_page =
      has_file(description.redoc_directory, "redoc.standalone.js")
          ? "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                " - ReDoc</title></head><body><redoc spec-url=\"" + openapi + "\"></redoc><script src=\"" + redoc +
                "/redoc.standalone.js\"></script></body></html>\n"
          : std::string();
  application.add_route(Route{.method = "GET",
                              .path = description.redoc_path,
                              .name = "redoc_html",
                              .handler =
                                  [redoc_page, missing = missing_viewer_page(description, "ReDoc")](RequestContext&) {
                                    return Response::html(redoc_page.empty() ? missing : redoc_page);
                                  },
                              .include_in_schema = false});
  if (!redoc_page.empty()) {
    application.mount_static(description.redoc_path, description.redoc_directory, StaticMountOptions{"redoc", {}});
  }
}

}  // namespace corvanthel::http
