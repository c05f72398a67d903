// Reading a multipart form body for one route, inside the HTTP layer: plain
// fields go into memory (all of them bounded together), the parts of the
// route's declared file parameters go in chunks into temporary files without
// a name on disk that live as long as the request, and undeclared files are
// read and dropped. A form holds at most FORM_MAXIMUM_PARTS parts and
// FORM_TEXT_MAXIMUM_BYTES of text fields; the server counts them too as the
// body arrives and stops reading at the byte that crosses a limit. Nothing
// here is shared between requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "corvanthel/http/message.hpp"
#include "corvanthel/http/multipart_stream.hpp"
#include "corvanthel/http/record.hpp"
#include "corvanthel/http/router.hpp"

namespace corvanthel::http {

// The fields of a form body in the order sent, the files kept, and what the
// route cannot take as sent (each in the validation answer's terms, naming
// its field): a name, file name, media type or field text that is no UTF-8,
// a file sent where a text field is expected.
struct FormValues {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<UploadedFile> files;
  ValidationIssues issues;
};

// The temporary files of one request's uploads. They have no name on disk
// (support::open_unnamed_temporary_file): closing them, when this is
// destroyed or when the process ends however it ends, gives them back.
class TemporaryFiles {
 public:
  TemporaryFiles() = default;
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;
  ~TemporaryFiles();

  // A new empty file, open for writing and kept open; in `path` the name that
  // opens it again (/proc/self/fd/N) while this lives. -1 on failure.
  int create(std::filesystem::path& path);

 private:
  std::vector<int> descriptors_;
};

// The most parts one form may hold, whatever they are.
inline constexpr std::size_t FORM_MAXIMUM_PARTS = 1000;
// The most bytes of all its text fields together (a file's bytes not counted).
inline constexpr std::uint64_t FORM_TEXT_MAXIMUM_BYTES = 1u << 20;

// Whether the route reads a form at all (form or file parameters, its own or
// its dependencies'): only then is a multipart body read as one.
bool reads_form(const Route& route);

// Whether the route takes a part as a file: the part names a file (a filename
// parameter, even empty), or it is typed and a file parameter of the route
// has its name (an empty file input of a browser sends no file name).
bool is_file_part(const Route& route, const MultipartPartHead& head);

// The count of one form against the limits above, part by part.
class FormBudget {
 public:
  explicit FormBudget(const Route& route) : route_(&route) {}

  // False once a limit is crossed (and for every later call).
  bool take_head(const MultipartPartHead& head);
  bool take_data(std::size_t size);
  bool crossed() const { return crossed_ != Crossed::None; }
  // HttpError 413 with the French text of the limit crossed.
  [[noreturn]] void refuse() const;

 private:
  enum class Crossed { None, Parts, Text };
  const Route* route_;
  std::size_t parts_ = 0;
  std::uint64_t text_bytes_ = 0;
  bool in_text_ = false;
  Crossed crossed_ = Crossed::None;
};

// The same count over a body as its bytes come from the connection.
class FormBudgetWatch {
 public:
  FormBudgetWatch(const Route& route, std::string boundary);
  FormBudgetWatch(const FormBudgetWatch&) = delete;
  FormBudgetWatch& operator=(const FormBudgetWatch&) = delete;

  // False once the bytes so far cross a limit; a body that is malformed is
  // left for the reader to refuse (the watch then takes everything).
  bool feed(const char* data, std::size_t size);

 private:
  FormBudget budget_;
  MultipartSplitter splitter_;
  bool quiet_ = false;
};

// Reads every part of the request's multipart body into `form`.
// Throws HttpError 413 (FormBudget::refuse) as soon as a form limit is
// crossed, UploadTooLargeError for the first declared file over its cap,
// HttpError 400 "Bad Request" for a body that ends early or is malformed, and
// std::runtime_error when a file cannot be stored.
void read_multipart(const Request& request, const Route& route, FormValues& form, TemporaryFiles& temporary);

}  // namespace corvanthel::http
