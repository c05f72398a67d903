/*
 * Describes the data exchanged about profiles and turns the report of a GEDCOM import into an API
 * answer. Each record() builds its field table once and returns the same one afterwards. The
 * import answer is filled by from_report and described by its own table, so a new figure has to be
 * added in both places. Most of it is a plain copy; the ignored entries are also sorted, largest
 * count first.
 */
#include "corvanthel/api/schemas_profiles.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "corvanthel/importers/gedcom_import.hpp"

namespace corvanthel::api::schemas {

const http::Record<ProfileInput>& ProfileInput::record() {
  static const http::Record<ProfileInput> table{
      "ProfileInput", "Data sent to create or rename a profile.",
      {http::field("name", &ProfileInput::name, {.min_length = 1, .max_length = PROFILE_NAME_MAXIMUM_LENGTH}),
       http::field("description", &ProfileInput::description,
                   {.required = false, .max_length = PROFILE_DESCRIPTION_MAXIMUM_LENGTH})}};
  return table;
}

const http::Record<ProfileSchema>& ProfileSchema::record() {
  // The update time follows the persons of the profile, not its name or description, and may be
  // left out.
  static const http::Record<ProfileSchema> table{
      "ProfileSchema", "A profile as returned by the API.",
      {http::field("identifier", &ProfileSchema::identifier), http::field("name", &ProfileSchema::name),
       http::field("description", &ProfileSchema::description), http::field("created_at", &ProfileSchema::created_at),
       http::field("person_count", &ProfileSchema::person_count),
       http::field("updated_at", &ProfileSchema::updated_at,
                   {.required = false, .description = "Dernière création ou modification d'une personne"})}};
  return table;
}

ImportReportSchema ImportReportSchema::from_report(const importers::gedcom_import::ImportReport& report) {
  ImportReportSchema schema;
  schema.source = report.source;
  schema.persons = report.persons;
  schema.events = report.events;
  schema.parent_links = report.parent_links;
  schema.unions = report.unions;
  schema.unknown_first_names = report.unknown_first_names;
  schema.unknown_last_names = report.unknown_last_names;
  schema.deceased_without_date = report.deceased_without_date;
  schema.without_any_date = report.without_any_date;
  schema.approximate_dates = report.approximate_dates;
  schema.media = report.media;
  schema.missing_media = report.missing_media;
  schema.ages = report.ages;
  schema.kept = report.kept.entries();
  // The report is const, so the entries are copied into a vector that can be sorted. The two ends
  // of the range come from separate calls, which is valid only if entries() returns the same
  // container each time.
  std::vector<std::pair<std::string, std::int64_t>> ignored(report.ignored.entries().begin(),
                                                           report.ignored.entries().end());
  // The sort is stable, so equal counts keep the order of the report: A 3, B 7, C 3 becomes B, A,
  // C. The comparison must stay strict; with >= equal counts would break the rules of the sort.
  std::stable_sort(ignored.begin(), ignored.end(),
                   [](const auto& left, const auto& right) { return left.second > right.second; });
  // Runs after the sort so that entries are assigned from the largest count down. The keys can be
  // moved out because the vector is local and not read again.
  for (auto& [kind, count] : ignored) schema.ignored.assign(std::move(kind), count);
  schema.warnings = report.warnings;
  return schema;
}

const http::Record<ImportReportSchema>& ImportReportSchema::record() {
  using S = ImportReportSchema;
  // None of the sixteen fields is marked optional, and from_report sets every one of them.
  static const http::Record<S> table{
      "ImportReportSchema", "Result of an import.",
      {http::field("source", &S::source), http::field("persons", &S::persons), http::field("events", &S::events),
       http::field("parent_links", &S::parent_links), http::field("unions", &S::unions),
       http::field("unknown_first_names", &S::unknown_first_names),
       http::field("unknown_last_names", &S::unknown_last_names),
       http::field("deceased_without_date", &S::deceased_without_date),
       http::field("without_any_date", &S::without_any_date),
       http::field("approximate_dates", &S::approximate_dates), http::field("media", &S::media),
       http::field("missing_media", &S::missing_media), http::field("ages", &S::ages),
       http::field("kept", &S::kept), http::field("ignored", &S::ignored), http::field("warnings", &S::warnings)}};
  return table;
}

}  // namespace corvanthel::api::schemas
