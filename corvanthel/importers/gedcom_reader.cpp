#include "corvanthel/importers/gedcom.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "corvanthel/importers/gedcom_characters.hpp"

namespace corvanthel::importers::gedcom {

namespace models = corvanthel::domain::models;
using support::decode_at;
using support::is_space;
using detail::boundary_length;
using detail::BOUNDARIES;
using detail::digit_value;
using detail::skip_white_space;

// ---------------------------------------------------------------------------
// Reading

namespace {




bool is_tag_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

struct ParsedLine {
  std::string level;      // ASCII decimal, no leading zeros
  bool level_huge = false;  // more than 19 significant digits
  std::uint64_t level_value = 0;
  std::optional<std::string_view> xref;
  std::string_view tag;
  std::string_view value;
};


// Matches one line against LINE_PATTERN, by hand. No backtracking is ever
// needed: digits, white space, "@" and tag characters are disjoint where the
// form puts them side by side, so every greedy run either leads to the match
// or proves there is none.
bool match_line(std::string_view line, ParsedLine& parsed) {
  std::size_t at = skip_white_space(line, 0);
  std::size_t digits = 0;
  parsed.level.clear();
  parsed.level_value = 0;
  parsed.level_huge = false;
  while (at < line.size()) {
    char32_t code_point;
    const std::size_t length = decode_at(line, at, code_point);
    const int digit = digit_value(code_point);
    if (digit < 0) break;
    ++digits;
    at += length;
    if (digit == 0 && parsed.level.empty()) continue;
    parsed.level.push_back(static_cast<char>('0' + digit));
  }
  if (digits == 0) return false;
  // Twenty digits could overflow; any such level is deeper than a path can be.
  parsed.level_huge = parsed.level.size() > 19;
  if (!parsed.level_huge)
    for (char c : parsed.level) parsed.level_value = parsed.level_value * 10 + (c - '0');
  if (parsed.level.empty()) parsed.level.push_back('0');
  const std::size_t after_level = skip_white_space(line, at);
  if (after_level == at) return false;
  at = after_level;
  parsed.xref.reset();
  if (at < line.size() && line[at] == '@') {
    const std::size_t close = line.find('@', at + 1);
    if (close == std::string_view::npos || close == at + 1) return false;
    const std::size_t after_xref = skip_white_space(line, close + 1);
    if (after_xref == close + 1) return false;
    parsed.xref = line.substr(at, close + 1 - at);
    at = after_xref;
  }
  const std::size_t tag_start = at;
  while (at < line.size() && is_tag_character(line[at])) ++at;
  if (at == tag_start) return false;
  parsed.tag = line.substr(tag_start, at - tag_start);
  parsed.value = {};
  if (at == line.size()) return true;
  char32_t separator;
  const std::size_t length = decode_at(line, at, separator);
  if (!is_space(separator)) return false;
  parsed.value = line.substr(at + length);
  return true;
}

bool is_blank_line(std::string_view line) { return skip_white_space(line, 0) == line.size(); }

[[noreturn]] void refuse_unreadable(std::size_t number) {
  throw models::DomainError("Ligne GEDCOM " + std::to_string(number) + " illisible.");
}

[[noreturn]] void refuse_level(std::size_t number, const std::string& level) {
  throw models::DomainError("Ligne GEDCOM " + std::to_string(number) + " : niveau " + level +
                            " inattendu.");
}

}  // namespace

std::vector<GedcomNode> parse_gedcom(std::string_view text) {
  std::vector<GedcomNode> records;
  std::vector<GedcomNode*> path;
  // staging[k]: the sub-lines read so far of the open node path[k]. They move
  // into an allocation of exactly their number when that node closes, which
  // spares the slack of growing lists across millions of nodes.
  std::vector<std::vector<GedcomNode>> staging;
  auto close_deeper_than = [&](std::size_t depth) {
    while (path.size() > depth) {
      const std::size_t k = path.size() - 1;
      if (!staging[k].empty()) path[k]->children_.adopt_exactly(staging[k]);
      path.pop_back();
    }
  };
  ParsedLine parsed;
  std::string upper_tag;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    std::size_t boundary = 0;
    while (end < text.size()) {
      if (BOUNDARIES.lead[static_cast<unsigned char>(text[end])] &&
          (boundary = boundary_length(text, end)) != 0)
        break;
      ++end;
    }
    ++number;
    const std::string_view line = text.substr(start, end - start);
    start = end + boundary;
    if (line.empty() || is_blank_line(line)) continue;
    if (!match_line(line, parsed)) refuse_unreadable(number);
    const std::size_t depth = path.size();
    if (parsed.level_huge || parsed.level_value > depth) refuse_level(number, parsed.level);
    const auto level = static_cast<std::size_t>(parsed.level_value);
    close_deeper_than(level);
    std::string_view tag = parsed.tag;
    if (std::any_of(tag.begin(), tag.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      upper_tag.assign(tag);
      for (char& c : upper_tag)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      tag = upper_tag;
    }
    if (level > 0 && tag.size() == 4 && tag.starts_with("CON") && (tag[3] == 'C' || tag[3] == 'T')) {
      GedcomNode* owner = path.back();
      if (tag[3] == 'T') owner->append_value("\n");
      owner->append_value(parsed.value);
      continue;
    }
    std::vector<GedcomNode>& siblings = level == 0 ? records : staging[level - 1];
    siblings.emplace_back(tag, parsed.value, parsed.xref);
    path.push_back(&siblings.back());
    if (staging.size() < path.size()) staging.emplace_back();
  }
  close_deeper_than(0);
  return records;
}

}  // namespace corvanthel::importers::gedcom
