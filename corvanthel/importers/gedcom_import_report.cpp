// The import report (counters and the bounded list of warnings), the source
// name of a file and the French form of the day of an earlier import.
#include <string>

#include "corvanthel/importers/gedcom_characters.hpp"
#include "corvanthel/importers/gedcom_import.hpp"
#include "corvanthel/importers/gedcom_import_steps.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::importers::gedcom_import {

void Counter::add(std::string_view key, std::int64_t count) {
  if (std::int64_t* value = entries_.get(key)) {
    *value += count;
    return;
  }
  entries_.assign(std::string(key), count);
}

std::int64_t Counter::operator[](std::string_view key) const {
  const std::int64_t* value = entries_.get(key);
  return value ? *value : 0;
}

void ImportReport::warn(std::string message) {
  if (warnings.size() < MAXIMUM_WARNINGS) {
    warnings.push_back(std::move(message));
  } else if (warnings.size() == MAXIMUM_WARNINGS) {
    warnings.emplace_back(MORE_WARNINGS_NOTICE);
  }
}

namespace detail {

std::string collapse(std::string_view text) { return gedcom::detail::collapse(text); }

std::string folded_type(std::string_view text) { return support::casefold(collapse(text)); }

std::string source_name(const std::vector<GedcomNode>& records, const std::string& fallback) {
  const GedcomNode* header = nullptr;
  for (const GedcomNode& record : records) {
    if (record.tag() == "HEAD") {
      header = &record;
      break;
    }
  }
  if (header == nullptr) return fallback;
  const GedcomNode* software_line = header->first("SOUR");
  std::string software;
  std::string database;
  if (software_line != nullptr) {
    software = support::strip(software_line->value());
    if (const auto data = software_line->value_of("DATA")) database = support::strip(*data);
  }
  if (database.empty()) database = fallback;
  if (software.empty()) return database;
  if (database.empty()) return software;
  return software + "/" + database;
}

std::string french_date(std::string_view timestamp) {
  const std::string_view date = timestamp.substr(0, 10);
  const std::size_t first = date.find('-');
  const std::size_t second = first == std::string_view::npos ? first : date.find('-', first + 1);
  if (second == std::string_view::npos || date.find('-', second + 1) != std::string_view::npos)
    return std::string(timestamp);
  const std::string_view year = date.substr(0, first);
  const std::string_view month = date.substr(first + 1, second - first - 1);
  const std::string_view day = date.substr(second + 1);
  std::string out;
  out.append(day).append("/").append(month).append("/").append(year);
  return out;
}

}  // namespace detail
}  // namespace corvanthel::importers::gedcom_import
