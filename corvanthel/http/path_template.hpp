// Route paths as templates, inside the HTTP layer: "/"-separated segments,
// each a literal or "{name}" that matches one non-empty segment of the decoded
// request path. A template is compiled once when its route is declared and is
// read-only afterwards, safe to match from every worker thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanthel::http {

// The parameters a match found, by name, in path order (texts sanitised to UTF-8).
using PathValues = std::vector<std::pair<std::string, std::string>>;

// The segments of a path after its leading "/"; nothing when it has none.
// "/a//b/" gives "a", "", "b", "".
std::vector<std::string_view> split_path(std::string_view path);

class PathTemplate {
 public:
  PathTemplate() = default;
  explicit PathTemplate(std::string_view path);

  // True when the segments match one for one; `values` then holds the
  // parameters (it is cleared first, and may hold a partial match otherwise).
  bool match(const std::vector<std::string_view>& parts, PathValues& values) const;

 private:
  struct Segment {
    bool is_parameter = false;
    std::string text;  // literal text, or the parameter's name
  };
  std::vector<Segment> segments_;
};

}  // namespace corvanthel::http
