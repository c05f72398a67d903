#include "corvanthel/http/multipart_stream.hpp"

namespace corvanthel::http {
namespace {

constexpr std::size_t PART_HEAD_MAXIMUM_BYTES = 16u << 10;

// The value of parameter `name` in a header value of ";"-separated
// parameters after its first item: a quoted string or a bare token. Inside
// quotes a backslash escapes only a quote or a backslash: clients send the
// backslashes of a Windows path ("C:\Users\moi\arbre.ged") raw, and
// browsers percent-encode the quotes of a file name.
std::optional<std::string> parameter(std::string_view value, std::string_view name) {
  std::size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    ++at;  // past the ";"
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    const std::size_t equals = value.find('=', at);
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim_optional_white_space(value.substr(at, equals - at));
    std::size_t i = equals + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string text;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\')) ++i;
        text.push_back(value[i]);
      }
      at = value.find(';', i);
    } else {
      at = value.find(';', i);
      text = std::string(trim_optional_white_space(
          value.substr(i, at == std::string_view::npos ? std::string_view::npos : at - i)));
    }
    if (same_header_name(key, name)) return text;
  }
  return std::nullopt;
}

}  // namespace

bool is_multipart_form_data(std::string_view content_type) {
  return content_type.starts_with("multipart/form-data");
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  std::optional<std::string> boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

MultipartSplitter::MultipartSplitter(std::string boundary, OnHead on_head, OnData on_data)
    : delimiter_("\r\n--" + boundary), on_head_(std::move(on_head)), on_data_(std::move(on_data)) {
  // The first delimiter may open the body without the line end before it.
  buffer_ = "\r\n";
}

bool MultipartSplitter::feed(const char* data, std::size_t size) {
  if (state_ == State::Failed) return false;
  if (state_ == State::Done) return true;  // the epilogue is ignored
  buffer_.append(data, size);
  while (step()) {
  }
  return state_ != State::Failed;
}

// One move of the state machine over the buffered bytes; false when it needs
// more bytes (or has ended).
bool MultipartSplitter::step() {
  switch (state_) {
    case State::Preamble: {
      const std::size_t found = buffer_.find(delimiter_);
      if (found == std::string::npos) {
        // Keep what could still begin a delimiter.
        if (buffer_.size() > delimiter_.size()) buffer_.erase(0, buffer_.size() - delimiter_.size());
        return false;
      }
      buffer_.erase(0, found + delimiter_.size());
      state_ = State::AfterDelimiter;
      return true;
    }
    case State::AfterDelimiter: {
      if (buffer_.size() < 2) return false;
      if (buffer_.compare(0, 2, "--") == 0) {
        state_ = State::Done;
        buffer_.clear();
        return false;
      }
      // Blanks may follow a delimiter before its line end.
      std::size_t at = 0;
      while (at < buffer_.size() && (buffer_[at] == ' ' || buffer_[at] == '\t')) ++at;
      if (buffer_.size() - at < 2) return false;
      if (buffer_.compare(at, 2, "\r\n") != 0) return fail();
      buffer_.erase(0, at + 2);
      state_ = State::PartHead;
      return true;
    }
    case State::PartHead: {
      // An empty head ends right away with its empty line.
      std::size_t end = buffer_.compare(0, 2, "\r\n") == 0 ? 0 : buffer_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (buffer_.size() > PART_HEAD_MAXIMUM_BYTES) return fail();
        return false;
      }
      if (end > PART_HEAD_MAXIMUM_BYTES) return fail();
      MultipartPartHead head;
      const std::string_view lines = std::string_view(buffer_).substr(0, end);
      std::size_t at = 0;
      while (at < lines.size()) {
        std::size_t line_end = lines.find("\r\n", at);
        if (line_end == std::string_view::npos) line_end = lines.size();
        const std::string_view line = lines.substr(at, line_end - at);
        at = line_end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fail();
        const std::string_view name = trim_optional_white_space(line.substr(0, colon));
        const std::string_view value = trim_optional_white_space(line.substr(colon + 1));
        if (same_header_name(name, "content-disposition")) {
          if (!same_header_name(trim_optional_white_space(value.substr(0, value.find(';'))), "form-data"))
            return fail();
          head.name = parameter(value, "name").value_or("");
          const std::optional<std::string> filename = parameter(value, "filename");
          head.has_filename = filename.has_value();
          head.filename = filename.value_or("");
        } else if (same_header_name(name, "content-type")) {
          head.content_type = std::string(value);
        }
      }
      buffer_.erase(0, end == 0 ? 2 : end + 4);
      state_ = State::PartData;
      if (!on_head_(head)) return fail();
      return true;
    }
    case State::PartData: {
      const std::size_t found = buffer_.find(delimiter_);
      if (found == std::string::npos) {
        if (buffer_.size() > delimiter_.size()) {
          const std::size_t ready = buffer_.size() - delimiter_.size();
          if (!on_data_(buffer_.data(), ready)) return fail();
          buffer_.erase(0, ready);
        }
        return false;
      }
      if (found > 0 && !on_data_(buffer_.data(), found)) return fail();
      buffer_.erase(0, found + delimiter_.size());
      state_ = State::AfterDelimiter;
      return true;
    }
    case State::Done:
    case State::Failed:
      return false;
  }
  return false;
}

}  // namespace corvanthel::http
