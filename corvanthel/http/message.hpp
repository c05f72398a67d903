// Requests and answers as the application layer sees them, independent of the
// HTTP server library underneath.
//
// A Request is built by the server for one exchange and handed by reference
// through the chain of layers; only the layer that owns a field changes it.
// A Response is a plain value: status, header list in the order set, and a
// body that is either bytes in memory or a file streamed at send time (with an
// optional clean-up callback that runs once, after sending or on abandon).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanthel::http {

class JsonValue;

using Header = std::pair<std::string, std::string>;
using HeaderList = std::vector<Header>;

// Header names are the same whatever the case of their ASCII letters.
bool same_header_name(std::string_view left, std::string_view right);
// The first value of a header, names compared by same_header_name; nullptr
// when absent.
const std::string* find_header(const HeaderList& headers, std::string_view name);

// A header value, or one element of a list in it, without the optional white
// space of HTTP (blanks and tabs) around it.
std::string_view trim_optional_white_space(std::string_view text);
// The media type of a Content-Type value, "Application/JSON ; charset=utf-8"
// giving "application/json": what comes before any ";", without optional white
// space, in ASCII lower case.
std::string media_type_essence(std::string_view content_type);

// One part of a multipart form as received: a plain field keeps its text, a
// file part is already on disk in a temporary file removed with the request.
struct UploadedFile {
  std::string field_name;
  std::string filename;
  std::string content_type;
  // The temporary file holding the part's bytes. It has no name on disk: the
  // path (/proc/self/fd/N) opens it through its descriptor while the request lasts.
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// How the body of a multipart request is pulled from the connection: the
// server gives a reader; the router calls it at most once with callbacks for
// each part's head and data. Returning false from a callback stops reading.
struct MultipartPartHead {
  std::string name;
  std::string filename;
  bool has_filename = false;  // a filename parameter was sent, even empty
  std::string content_type;
};
using MultipartReader =
    std::function<bool(const std::function<bool(const MultipartPartHead&)>& on_head,
                       const std::function<bool(const char*, std::size_t)>& on_data)>;

struct Request {
  std::string method;       // as received, upper case ("GET", "HEAD", ...)
  std::string path;         // percent-decoded, without the query
  std::string raw_query;    // the bytes after the first "?", undecoded
  HeaderList headers;       // as received (names in their own case), framing pseudo-headers left out
  std::string scheme = "http";
  std::string remote_address;

  // The body of a non-multipart request, read whole within the payload limit.
  std::string body;
  // Instead, for routes that spool their body (BodyLimit::spool_to_file): the
  // temporary file holding it, without a name on disk (the path, /proc/self/fd/N,
  // opens it through its descriptor until the application has answered);
  // empty otherwise.
  std::filesystem::path body_file;
  bool is_multipart = false;
  MultipartReader multipart;  // set by the server for multipart requests

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// A file sent as an answer body: streamed from disk in pieces, ranges honoured
// when the answer allows them.
struct FileBody {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // Runs once when the answer is done with the file: true after a complete
  // send, false when the client went away or the answer was dropped unsent.
  std::function<void(bool)> on_finished;

  void finish(bool success) noexcept {
    if (!on_finished) return;
    auto callback = std::move(on_finished);
    on_finished = nullptr;
    try {
      callback(success);
    } catch (...) {
      // A failing clean-up must not take the worker thread down.
    }
  }
  ~FileBody() { finish(false); }
};

class Response {
 public:
  Response() = default;
  explicit Response(int status) : status_(status) {}

  // {"detail": ...} and the other fixed answer kinds.
  static Response json_text(std::string json, int status = 200);
  static Response json(const JsonValue& value, int status = 200);
  static Response detail(int status, std::string_view detail);
  static Response text(std::string body, int status = 200);  // text/plain; charset=utf-8
  static Response html(std::string body, int status = 200);  // text/html; charset=utf-8
  // An answer without body or content type (201, 204, 304, redirects...).
  static Response empty(int status);
  static Response redirect(std::string location, int status = 303);
  // A file answer. The size is read now; a missing file throws
  // std::filesystem::filesystem_error (ENOENT). Ranges are honoured.
  static Response file(const std::filesystem::path& path, std::string media_type,
                       std::function<void(bool)> on_finished = nullptr);

  int status() const { return status_; }
  Response& set_status(int status) {
    status_ = status;
    return *this;
  }
  const HeaderList& headers() const { return headers_; }
  HeaderList& headers() { return headers_; }
  const std::string* header(std::string_view name) const { return find_header(headers_, name); }
  // Appends a header (several of a name may coexist, e.g. set-cookie).
  Response& add_header(std::string name, std::string value);
  // Replaces every header of that name (ASCII case ignored) with one.
  Response& set_header(std::string name, std::string value);
  Response& remove_header(std::string_view name);

  const std::string& body() const { return body_; }
  std::string& body() { return body_; }
  Response& set_body(std::string body, std::string media_type);

  bool has_file() const { return file_ != nullptr; }
  const std::shared_ptr<FileBody>& file_body() const { return file_; }
  // File answers accept Range; every other answer ignores it.
  bool accepts_ranges() const { return file_ != nullptr && accept_ranges_; }
  Response& set_accepts_ranges(bool on) {
    accept_ranges_ = on;
    return *this;
  }

 private:
  int status_ = 200;
  HeaderList headers_;
  std::string body_;
  std::shared_ptr<FileBody> file_;
  bool accept_ranges_ = true;
};

// An HTTP error raised by a route or by the layer itself: answered with its
// status and {"detail": detail}, plus its own headers.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail, HeaderList headers = {})
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)),
        headers_(std::move(headers)) {}
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }
  const HeaderList& headers() const { return headers_; }

 private:
  int status_;
  std::string detail_;
  HeaderList headers_;
};

// A file part larger than its parameter's cap: the part was not kept (its
// bytes were read and dropped, never held). Answered 413 with the French size
// message unless the application registers another translation.
class UploadTooLargeError : public HttpError {
 public:
  UploadTooLargeError(std::string field, std::uint64_t maximum_bytes)
      : HttpError(413, "Fichier trop volumineux (maximum " + std::to_string(maximum_bytes / 1048576) + " Mo)."),
        field_(std::move(field)), maximum_bytes_(maximum_bytes) {}
  const std::string& field() const { return field_; }
  std::uint64_t maximum_bytes() const { return maximum_bytes_; }

 private:
  std::string field_;
  std::uint64_t maximum_bytes_;
};

// The reason phrase of a status ("Not Found"), as the default error details
// write it.
std::string_view reason_phrase(int status);

}  // namespace corvanthel::http
