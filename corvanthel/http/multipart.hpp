// Reading a multipart form body for one route, inside the HTTP layer: plain
// fields go into memory (each bounded), the parts of the route's declared file
// parameters go in chunks into temporary files that live as long as the
// request, and undeclared files are read and dropped. Nothing here is shared
// between requests.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "corvanthel/http/message.hpp"
#include "corvanthel/http/router.hpp"

namespace corvanthel::http {

// The fields of a form body in the order sent, and the files kept.
struct FormValues {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<UploadedFile> files;
};

// The temporary files of one request's uploads, removed when it is destroyed.
class TemporaryFiles {
 public:
  TemporaryFiles() = default;
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;
  ~TemporaryFiles();

  // A new empty file, opened for writing, its path in `path`; -1 on failure.
  int create(std::filesystem::path& path);

 private:
  std::vector<std::filesystem::path> paths_;
};

// A plain field larger than this is refused whole.
inline constexpr std::size_t FORM_FIELD_MAXIMUM_BYTES = 1u << 20;

// Reads every part of the request's multipart body into `form`. A part is a
// file when it names one, or when it is typed and a file parameter of the
// route has its name (an empty file input sends no file name).
// Throws UploadTooLargeError for the first declared file over its cap,
// HttpError 400 "There was an error parsing the body" for a plain field over
// FORM_FIELD_MAXIMUM_BYTES, HttpError 400 "Bad Request" for a body that ends
// early or is malformed, and std::runtime_error when a file cannot be stored.
void read_multipart(const Request& request, const Route& route, FormValues& form, TemporaryFiles& temporary);

}  // namespace corvanthel::http
