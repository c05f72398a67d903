// The records of the profile routes: what is sent to create or rename a
// profile, a profile as answered with its two figures, and the report of a
// GEDCOM import.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvanthel/http/json.hpp"
#include "corvanthel/http/record.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::importers::gedcom_import {
struct ImportReport;
}

namespace corvanthel::api::schemas {

// The name as sent: 1 to 100 code points, blanks included (the manager cleans
// it afterwards); the description at most 2000 code points, null or absent
// meaning none.
inline constexpr std::size_t PROFILE_NAME_MAXIMUM_LENGTH = 100;
inline constexpr std::size_t PROFILE_DESCRIPTION_MAXIMUM_LENGTH = 2000;

struct ProfileInput {
  std::string name;
  std::optional<std::string> description;

  static const http::Record<ProfileInput>& record();
};

struct ProfileSchema {
  std::string identifier;
  std::string name;
  std::optional<std::string> description;
  std::string created_at;
  std::int64_t person_count = 0;
  std::optional<std::string> updated_at;

  static const http::Record<ProfileSchema>& record();
};

// An import report as answered: `kept` in the order each tag was first
// counted, `ignored` by count, highest first, equal counts in the order they
// were first counted.
struct ImportReportSchema {
  std::string source;
  std::int64_t persons = 0;
  std::int64_t events = 0;
  std::int64_t parent_links = 0;
  std::int64_t unions = 0;
  std::int64_t unknown_first_names = 0;
  std::int64_t unknown_last_names = 0;
  std::int64_t deceased_without_date = 0;
  std::int64_t without_any_date = 0;
  std::int64_t approximate_dates = 0;
  std::int64_t media = 0;
  std::int64_t missing_media = 0;
  std::int64_t ages = 0;
  support::OrderedMap<std::string, std::int64_t> kept;     // tag -> count
  support::OrderedMap<std::string, std::int64_t> ignored;  // kind -> count
  std::vector<std::string> warnings;

  static ImportReportSchema from_report(const importers::gedcom_import::ImportReport& report);
  static const http::Record<ImportReportSchema>& record();
};

}  // namespace corvanthel::api::schemas
