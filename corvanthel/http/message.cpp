/*
 * Builds Response values and supplies the header-list helpers that requests and responses share.
 * The factories for text, HTML and JSON end in set_body, which fills the memory body, lets go of a
 * file and sets the content type. A file answer instead holds a shared FileBody and leaves the
 * memory body empty. Lookup, replacement and removal of headers rest on the same case-blind name
 * comparison.
 */
#include "corvanthel/http/message.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "corvanthel/http/json.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::http {

bool same_header_name(std::string_view left, std::string_view right) {
  return support::equals_ignoring_ascii_case(left, right);
}

// The pointer leads into the list itself, so adding or removing headers can leave it dangling.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (same_header_name(header.first, name)) return &header.second;
  }
  return nullptr;
}

// The result is a view into the caller's text, which must outlive it; text of blanks alone gives
// an empty view.
std::string_view trim_optional_white_space(std::string_view text) {
  while (!text.empty() && support::is_blank_or_tab(text.front())) text.remove_prefix(1);
  while (!text.empty() && support::is_blank_or_tab(text.back())) text.remove_suffix(1);
  return text;
}

std::string media_type_essence(std::string_view content_type) {
  // Without a ";" the find gives npos, and substr then takes the whole value.
  return support::ascii_lower(trim_optional_white_space(content_type.substr(0, content_type.find(';'))));
}

Response Response::json_text(std::string json, int status) {
  Response response(status);
  response.set_body(std::move(json), "application/json");
  return response;
}

Response Response::json(const JsonValue& value, int status) { return json_text(to_json(value), status); }

Response Response::detail(int status, std::string_view detail) {
  std::string text;
  JsonWriter(text).begin_object().key("detail").string(detail).end_object();
  return json_text(std::move(text), status);
}

Response Response::text(std::string body, int status) {
  Response response(status);
  response.set_body(std::move(body), "text/plain; charset=utf-8");
  return response;
}

Response Response::html(std::string body, int status) {
  Response response(status);
  response.set_body(std::move(body), "text/html; charset=utf-8");
  return response;
}

Response Response::empty(int status) { return Response(status); }

Response Response::redirect(std::string location, int status) {
  Response response(status);
  response.add_header("location", std::move(location));
  return response;
}

Response Response::file(const std::filesystem::path& path, std::string media_type,
                        std::function<void(bool)> on_finished) {
  auto body = std::make_shared<FileBody>();
  // The callback is stored before the size is read: if file_size throws, destroying the body runs
  // finish(false) and so the callback.
  body->on_finished = std::move(on_finished);
  body->path = path;
  // Throws filesystem_error (ENOENT for a missing file); the clean-up still runs.
  body->length = std::filesystem::file_size(path);
  Response response(200);
  response.file_ = std::move(body);
  // set_body would reset file_, so the content type is set directly.
  response.set_header("content-type", std::move(media_type));
  return response;
}

Response& Response::add_header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Response& Response::set_header(std::string name, std::string value) {
  // Removal comes first because it still reads name, which the next line moves away. The
  // replacement lands at the end of the list, not in the old header's place.
  remove_header(name);
  return add_header(std::move(name), std::move(value));
}

Response& Response::remove_header(std::string_view name) {
  // The name must not be a view into this list, since erasing moves the strings while they are
  // still being compared.
  std::erase_if(headers_, [&](const Header& header) { return same_header_name(header.first, name); });
  return *this;
}

Response& Response::set_body(std::string body, std::string media_type) {
  body_ = std::move(body);
  // If this was the last owner of the file, its callback runs here with false.
  file_.reset();
  set_header("content-type", std::move(media_type));
  return *this;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // An unlisted status gives an empty phrase, not an error.
    default: return "";
  }
}

}  // namespace corvanthel::http
