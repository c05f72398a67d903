// Enumerations, the identifier pattern, and the date and life-event records.
// The person, family and page records live in schemas_persons.cpp,
// schemas_family.cpp and schemas_person_page.cpp.
#include "corvanthel/api/schemas.hpp"

#include "corvanthel/support/text.hpp"

namespace {

// The (member, value text) table of an enumeration, in declaration order: the
// order in which the 422 messages and the API description list the values.
template <class Enum, std::size_t N>
std::vector<std::pair<Enum, std::string_view>> value_table(const std::array<Enum, N>& members) {
  // The table keeps views, not copies, so the texts that to_value returns must last as long as the
  // program.
  std::vector<std::pair<Enum, std::string_view>> table;
  table.reserve(N);
  // to_value is found through the namespace of the enumeration, as this template stands outside
  // it. An enumeration used here needs its to_value declared next to it.
  for (Enum member : members) table.emplace_back(member, to_value(member));
  return table;
}

}  // namespace

// Defines values() for one specialization declared in schemas.hpp, so a new enumeration needs a
// line in both places. The table is a static inside the function: it is built once, at the first
// call, and does not depend on the order in which files initialize their globals.
#define CORVANTHEL_DEFINE_ENUM_NAMES(Enum, members)                                     \
  const std::vector<std::pair<Enum, std::string_view>>&                                 \
  corvanthel::http::EnumNames<Enum>::values() {                                         \
    static const std::vector<std::pair<Enum, std::string_view>> table = value_table(members); \
    return table;                                                                       \
  }
namespace cm = corvanthel::domain::models;
// The members come from the domain's ALL_ arrays, so a value added to such an array appears in the
// API without a change here.
CORVANTHEL_DEFINE_ENUM_NAMES(cm::Gender, cm::ALL_GENDERS)
CORVANTHEL_DEFINE_ENUM_NAMES(cm::VitalStatus, cm::ALL_VITAL_STATUSES)
CORVANTHEL_DEFINE_ENUM_NAMES(cm::DateQualifier, cm::ALL_DATE_QUALIFIERS)
CORVANTHEL_DEFINE_ENUM_NAMES(cm::PersonSituation, cm::ALL_PERSON_SITUATIONS)
CORVANTHEL_DEFINE_ENUM_NAMES(cm::Provenance, cm::ALL_PROVENANCES)
CORVANTHEL_DEFINE_ENUM_NAMES(cm::EventKind, cm::ALL_EVENT_KINDS)
CORVANTHEL_DEFINE_ENUM_NAMES(cm::ParentLinkKind, cm::ALL_PARENT_LINK_KINDS)
CORVANTHEL_DEFINE_ENUM_NAMES(cm::UnionKind, cm::ALL_UNION_KINDS)
CORVANTHEL_DEFINE_ENUM_NAMES(cm::UnionEndReason, cm::ALL_UNION_END_REASONS)
#undef CORVANTHEL_DEFINE_ENUM_NAMES

const std::vector<std::pair<corvanthel::domain::kinship::RelationshipCategory, std::string_view>>&
corvanthel::http::EnumNames<corvanthel::domain::kinship::RelationshipCategory>::values() {
  using corvanthel::domain::kinship::RelationshipCategory;
  // The lambda is called on the spot, so the static is initialized once with the finished table
  // and can stay const.
  static const std::vector<std::pair<RelationshipCategory, std::string_view>> table = [] {
    std::vector<std::pair<RelationshipCategory, std::string_view>> entries;
    // Unlike the enumerations above, the categories are written out here: a new one must be added
    // to this list as well, or its text is missing from the table.
    for (RelationshipCategory category :
         {RelationshipCategory::CONSANGUINITY, RelationshipCategory::PARTNERSHIP,
          RelationshipCategory::AFFINITY}) {
      entries.emplace_back(category, corvanthel::domain::kinship::to_value(category));
    }
    return entries;
  }();
  return table;
}

namespace corvanthel::api::schemas {

// The test itself is left to the domain's function, so requests and domain entities follow one
// rule. IDENTIFIER_REGEX has to describe the same texts.
const http::Pattern& identifier_pattern() {
  static const http::Pattern pattern{std::string(IDENTIFIER_REGEX), [](std::string_view text) {
                                       return models::matches_identifier_pattern(text);
                                     }};
  return pattern;
}

namespace {

// None for null, the empty text and a text that trimming leaves empty; the
// trimmed text otherwise (white space inside stays).
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  // The null test must come first, since an empty optional cannot be dereferenced. A text of three
  // spaces passes this line and is dropped after trimming; " Saint Malo " becomes "Saint Malo".
  if (!text || text->empty()) return std::nullopt;
  std::string trimmed = support::strip(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// ---- SecondDateSchema ---------------------------------------------------------

const http::Record<SecondDateSchema>& SecondDateSchema::record() {
  // Each limit looks at one field alone: month 2 with day 31 passes here and is left to the
  // PartialDate constructor. There is no qualifier and no further second date, so nesting ends at
  // this level.
  static const http::Record<SecondDateSchema> table{
      "SecondDateSchema",
      "Second date of \"entre ... et ...\" and \"... ou ...\".",
      {http::field("year", &SecondDateSchema::year, {.ge = 1, .le = 9999}),
       http::field("month", &SecondDateSchema::month, {.required = false, .ge = 1, .le = 12}),
       http::field("day", &SecondDateSchema::day, {.required = false, .ge = 1, .le = 31})}};
  return table;
}

// ---- PartialDateSchema --------------------------------------------------------

const http::Record<PartialDateSchema>& PartialDateSchema::record() {
  // Only the year is required. A body without a qualifier keeps the member's default, EXACT, and
  // the second date is checked by the table of its own record.
  static const http::Record<PartialDateSchema> table{
      "PartialDateSchema",
      "A possibly incomplete date.",
      {http::field("year", &PartialDateSchema::year, {.ge = 1, .le = 9999}),
       http::field("month", &PartialDateSchema::month, {.required = false, .ge = 1, .le = 12}),
       http::field("day", &PartialDateSchema::day, {.required = false, .ge = 1, .le = 31}),
       http::field("qualifier", &PartialDateSchema::qualifier, {.required = false}),
       http::field("second", &PartialDateSchema::second, {.required = false})}};
  return table;
}

models::PartialDate PartialDateSchema::to_domain() const {
  std::optional<models::PartialDate> second_date;
  // Only year, month and day are passed on; the qualifier and the second date of this inner date
  // are left to the constructor's defaults.
  if (second) second_date.emplace(second->year, second->month, second->day);
  // All the parts reach the constructor together, which lets it judge them against each other, as
  // the record does not.
  return models::PartialDate(year, month, day, qualifier, std::move(second_date));
}

PartialDateSchema PartialDateSchema::from_domain(const models::PartialDate& date) {
  PartialDateSchema schema;
  schema.year = date.year();
  schema.month = date.month();
  schema.day = date.day();
  schema.qualifier = date.qualifier();
  // second() gives a null pointer when there is no second date. The values behind it are copied,
  // so the schema does not depend on the life of `date`.
  if (const models::PartialDate* second_date = date.second()) {
    // The braces fill the fields in declaration order. Month and day have the same type, so
    // swapping them in the struct would swap the values without a compile error.
    schema.second = SecondDateSchema{second_date->year(), second_date->month(), second_date->day()};
  }
  return schema;
}

std::optional<PartialDateSchema> PartialDateSchema::from_domain(
    const std::optional<models::PartialDate>& date) {
  if (!date) return std::nullopt;
  // The dereferenced value selects the overload for a plain PartialDate, so this does not call
  // itself.
  return from_domain(*date);
}

// ---- BirthFromAgeSchema -------------------------------------------------------

const http::Record<BirthFromAgeSchema>& BirthFromAgeSchema::record() {
  // The upper age is the domain's own constant, so both layers keep the same bound. A reference
  // such as "union:" with a 32-digit identifier takes 38 characters, within the 40 allowed; its
  // form is not checked by this table.
  static const http::Record<BirthFromAgeSchema> table{
      "BirthFromAgeSchema",
      "Birth calculated from an age at another event of the person.",
      {http::field("age", &BirthFromAgeSchema::age, {.ge = 0, .le = models::MAXIMUM_AGE}),
       http::field("reference", &BirthFromAgeSchema::reference,
                   {.max_length = 40,
                    .description = "\"death\", \"union:<identifier>\" or \"event:<identifier>\""})}};
  return table;
}

models::BirthFromAge BirthFromAgeSchema::to_domain() const { return models::BirthFromAge(age, reference); }

std::optional<BirthFromAgeSchema> BirthFromAgeSchema::from_domain(
    const std::optional<models::BirthFromAge>& rule) {
  if (!rule) return std::nullopt;
  return BirthFromAgeSchema{rule->age(), rule->reference()};
}

// ---- LifeEventSchema ----------------------------------------------------------

const http::Record<LifeEventSchema>& LifeEventSchema::record() {
  // No field is required, so the body {} is accepted and to_domain turns it into an event with no
  // date, place or source.
  static const http::Record<LifeEventSchema> table{
      "LifeEventSchema",
      "Date, place and source of an event, all optional.",
      {http::field("date", &LifeEventSchema::date, {.required = false}),
       http::field("place", &LifeEventSchema::place, {.required = false, .max_length = 300}),
       http::field("source", &LifeEventSchema::source,
                   {.required = false,
                    .max_length = 5000,
                    .description = "Where the information comes from (record, page)."})}};
  return table;
}

// Works on copies and leaves the record as received. A date the domain refuses throws before any
// LifeEvent is built.
models::LifeEvent LifeEventSchema::to_domain() const {
  std::optional<std::string> trimmed_place = trimmed_or_none(place);
  std::optional<std::string> trimmed_source = trimmed_or_none(source);
  std::optional<models::PartialDate> converted;
  if (date) converted = date->to_domain();
  return models::LifeEvent(std::move(converted), std::move(trimmed_place), std::move(trimmed_source));
}

LifeEventSchema LifeEventSchema::from_domain(const models::LifeEvent& event) {
  // Place and source have the same type and are filled by position, so this order must follow the
  // struct's. The date goes through the optional overload, which turns a missing date into null.
  return LifeEventSchema{PartialDateSchema::from_domain(event.date()), event.place(), event.source()};
}

}  // namespace corvanthel::api::schemas
