/*
 * Compiles route paths into segments and matches split request paths against them. split_path cuts
 * text at the slashes, the constructor sorts the pieces into literals and parameters, and match
 * walks both lists in step. The pieces are views into the caller's path, which must outlive them.
 */
#include "corvanthel/http/path_template.hpp"

#include "corvanthel/support/text.hpp"

namespace corvanthel::http {

// "/" gives one empty segment, not none, so it differs from a path without a leading slash.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  path.remove_prefix(1);
  std::size_t at = 0;
  while (true) {
    const std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(at));
      break;
    }
    parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

PathTemplate::PathTemplate(std::string_view path) {
  for (std::string_view part : split_path(path)) {
    // The size test comes first because front() and back() are undefined on an empty segment.
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      segments_.push_back(Segment{true, std::string(part.substr(1, part.size() - 2))});
    } else {
      segments_.push_back(Segment{false, std::string(part)});
    }
  }
}

bool PathTemplate::match(const std::vector<std::string_view>& parts, PathValues& values) const {
  // A different segment count returns before `values` is touched.
  if (segments_.size() != parts.size()) return false;
  values.clear();
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    if (segments_[i].is_parameter) {
      if (parts[i].empty()) return false;
      values.emplace_back(segments_[i].text, support::sanitize_utf8(parts[i]));
    } else if (segments_[i].text != parts[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace corvanthel::http
