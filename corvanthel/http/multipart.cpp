#include "corvanthel/http/multipart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "corvanthel/support/file_descriptors.hpp"
#include "corvanthel/support/temporary_files.hpp"

namespace corvanthel::http {
namespace fs = std::filesystem;

TemporaryFiles::~TemporaryFiles() {
  for (const fs::path& path : paths_) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

int TemporaryFiles::create(fs::path& path) {
  std::string pattern = support::temporary_name_pattern("corvanthel-upload-");
  const int descriptor = mkstemp(pattern.data());
  if (descriptor < 0) return -1;
  path = pattern;
  paths_.push_back(path);
  return descriptor;
}

namespace {

constexpr std::size_t UPLOAD_CHUNK_BYTES = 1u << 20;

const Parameter* find_file_parameter(const Route& route, std::string_view name) {
  for (const Parameter& parameter : route.parameters) {
    if (parameter.in == ParameterIn::File && parameter.wire_name() == name) return &parameter;
  }
  // A dependency's file parameter is read like the route's own.
  for (const Dependency& dependency : route.dependencies) {
    for (const Parameter& parameter : dependency.parameters) {
      if (parameter.in == ParameterIn::File && parameter.wire_name() == name) return &parameter;
    }
  }
  return nullptr;
}

}  // namespace

void read_multipart(const Request& request, const Route& route, FormValues& form, TemporaryFiles& temporary) {
  if (!request.multipart) return;
  struct Current {
    bool is_file = false;
    const Parameter* parameter = nullptr;
    std::string name;
    std::string text;
    UploadedFile file;
    int descriptor = -1;
    std::string buffer;
    bool exceeded = false;
  } current;
  const Parameter* exceeded = nullptr;
  bool field_too_large = false;
  bool failed = false;
  const auto finish_part = [&]() {
    if (current.is_file) {
      if (current.descriptor >= 0) {
        if (!current.buffer.empty() &&
            !support::write_all(current.descriptor, current.buffer)) {
          failed = true;
        }
        ::close(current.descriptor);
        current.descriptor = -1;
        if (current.exceeded && exceeded == nullptr) exceeded = current.parameter;
        if (!current.exceeded) form.files.push_back(current.file);
      }
    } else if (!current.name.empty() || !current.text.empty()) {
      if (current.exceeded) {
        field_too_large = true;
      } else {
        form.fields.emplace_back(current.name, current.text);
      }
    }
    current = Current{};
  };
  bool started = false;
  const bool complete = request.multipart(
      [&](const MultipartPartHead& head) {
        if (started) finish_part();
        started = true;
        current.name = head.name;
        current.is_file = !head.filename.empty() ||
                          (!head.content_type.empty() && find_file_parameter(route, head.name) != nullptr);
        if (current.is_file) {
          current.parameter = find_file_parameter(route, head.name);
          if (current.parameter != nullptr) {
            current.file.field_name = head.name;
            current.file.filename = head.filename;
            current.file.content_type = head.content_type;
            current.descriptor = temporary.create(current.file.path);
            if (current.descriptor < 0) failed = true;
          }
        }
        return !failed;
      },
      [&](const char* data, std::size_t size) {
        if (current.is_file) {
          if (current.descriptor < 0 || current.exceeded) return true;  // drained, not kept
          const std::uint64_t cap = current.parameter->max_bytes;
          if (cap > 0 && current.file.size + size > cap) {
            current.exceeded = true;
            return true;
          }
          current.file.size += size;
          current.buffer.append(data, size);
          if (current.buffer.size() >= UPLOAD_CHUNK_BYTES) {
            if (!support::write_all(current.descriptor, current.buffer)) {
              failed = true;
              return false;
            }
            current.buffer.clear();
          }
          return true;
        }
        if (current.text.size() + size > FORM_FIELD_MAXIMUM_BYTES) {
          current.exceeded = true;
          return true;
        }
        current.text.append(data, size);
        return true;
      });
  if (started) finish_part();
  if (exceeded != nullptr) throw UploadTooLargeError(exceeded->name, exceeded->max_bytes);
  if (failed) throw std::runtime_error("upload could not be stored");
  // A field sent but too large to keep is a faulty body, not a missing field.
  if (field_too_large) throw HttpError(400, "There was an error parsing the body");
  if (!complete) throw HttpError(400, "Bad Request");
}

}  // namespace corvanthel::http
