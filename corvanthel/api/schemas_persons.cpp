// Person and document records, and the versioned address of a photo.
#include "corvanthel/api/schemas.hpp"

namespace corvanthel::api::schemas {

// ---- PersonInput, PersonCreation ----------------------------------------------

const http::Record<PersonInput>& PersonInput::record() {
  // The two names are the only fields not marked optional, and their minimum length of 1 means an
  // empty string does not count as a name. PersonCreation builds on this table, so a limit changed
  // here applies to creation as well.
  static const http::Record<PersonInput> table{
      "PersonInput",
      "Data sent to create or update a person.",
      {http::field("first_name", &PersonInput::first_name, {.min_length = 1, .max_length = 200}),
       http::field("last_name", &PersonInput::last_name, {.min_length = 1, .max_length = 200}),
       http::field("gender", &PersonInput::gender, {.required = false}),
       http::field("vital_status", &PersonInput::vital_status, {.required = false}),
       http::field("birth", &PersonInput::birth, {.required = false}),
       http::field("death", &PersonInput::death, {.required = false}),
       http::field("professions", &PersonInput::professions, {.required = false, .max_length = 50}),
       http::field("situations", &PersonInput::situations, {.required = false}),
       http::field("birth_from_age", &PersonInput::birth_from_age, {.required = false}),
       http::field("source", &PersonInput::source,
                   {.required = false,
                    .max_length = 5000,
                    .description = "Sources of the person as a whole."})}};
  return table;
}

const http::Record<PersonCreation>& PersonCreation::record() {
  // Adds the identifier to the fields of PersonInput. Keeping it out of PersonInput means that
  // data shaped like an update has no place for a new identifier. It may be omitted, but when
  // given it has to match the shared pattern.
  static const http::Record<PersonCreation> table{
      "PersonCreation",
      "Data sent to create a person, optionally with an imported identifier.",
      PersonInput::record(),
      {http::field("identifier", &PersonCreation::identifier,
                   {.required = false, .pattern = &identifier_pattern()})}};
  return table;
}

// ---- PersonSummary, PersonPage ------------------------------------------------

const http::Record<PersonSummary>& PersonSummary::record() {
  // Lists its fields in full instead of extending PersonInput. Display name and photo address are
  // worked out by from_domain, so they exist in answers and have no counterpart in the input.
  // Photo address is not marked optional although from_domain leaves it empty for a person without
  // a photo.
  static const http::Record<PersonSummary> table{
      "PersonSummary",
      "A person as returned by the API.",
      {http::field("identifier", &PersonSummary::identifier),
       http::field("first_name", &PersonSummary::first_name),
       http::field("last_name", &PersonSummary::last_name),
       http::field("display_name", &PersonSummary::display_name),
       http::field("gender", &PersonSummary::gender),
       http::field("vital_status", &PersonSummary::vital_status),
       http::field("birth", &PersonSummary::birth),
       http::field("death", &PersonSummary::death),
       http::field("professions", &PersonSummary::professions),
       http::field("situations", &PersonSummary::situations),
       http::field("photo_url", &PersonSummary::photo_url),
       http::field("birth_from_age", &PersonSummary::birth_from_age, {.required = false}),
       http::field("provenance", &PersonSummary::provenance,
                   {.required = false,
                    .description = "\"user\": entered by a person; \"ai\": created by an assistant, "
                                   "to check; \"ai_reviewed\": checked."}),
       http::field("source", &PersonSummary::source,
                   {.required = false, .description = "Sources of the person as a whole."})}};
  return table;
}

// Used wherever a full person appears in an answer, including the orphanhood and relationship
// records, so a change here shows in all of them. The base address is needed for the photo link
// alone.
PersonSummary PersonSummary::from_domain(const models::Person& person, std::string_view base_url) {
  PersonSummary summary;
  summary.identifier = person.identifier;
  summary.first_name = person.first_name;
  summary.last_name = person.last_name;
  summary.display_name = person.display_name();
  summary.gender = person.gender;
  summary.vital_status = person.vital_status;
  summary.birth = LifeEventSchema::from_domain(person.birth);
  summary.death = LifeEventSchema::from_domain(person.death);
  summary.professions = person.professions;
  // The set already orders its members by value text.
  summary.situations.assign(person.situations.begin(), person.situations.end());
  // The qualification is required: inside this class the plain name photo_url means the data
  // member, which hides the function of the same name in the namespace.
  summary.photo_url = schemas::photo_url(base_url, person);
  summary.birth_from_age = BirthFromAgeSchema::from_domain(person.birth_from_age);
  summary.provenance = person.provenance;
  summary.source = person.source;
  return summary;
}

const http::Record<PersonPage>& PersonPage::record() {
  static const http::Record<PersonPage> table{
      "PersonPage",
      "A page of search results.",
      {http::field("persons", &PersonPage::persons), http::field("total", &PersonPage::total)}};
  return table;
}

// ---- DocumentSchema -----------------------------------------------------------

const http::Record<DocumentSchema>& DocumentSchema::record() {
  // The url field is built from the document's identifier and leads to its file, while source_url
  // is copied from the document and may be left out.
  static const http::Record<DocumentSchema> table{
      "DocumentSchema",
      "A document attached to a person.",
      {http::field("identifier", &DocumentSchema::identifier),
       http::field("title", &DocumentSchema::title),
       http::field("media_type", &DocumentSchema::media_type),
       http::field("description", &DocumentSchema::description),
       http::field("url", &DocumentSchema::url),
       http::field("source_url", &DocumentSchema::source_url, {.required = false}),
       http::field("provenance", &DocumentSchema::provenance, {.required = false})}};
  return table;
}

// The summary needs the base address because a document does not store its own address. Everything
// else is copied straight from the document.
DocumentSchema DocumentSchema::from_domain(const models::Document& document, std::string_view base_url) {
  DocumentSchema schema;
  schema.identifier = document.identifier();
  schema.title = document.title();
  schema.media_type = document.media_type();
  schema.description = document.description();
  std::string url;
  // 11 and 5 are the lengths of "/documents/" and "/file". With base "/api" and identifier "d1"
  // that makes 4 + 11 + 2 + 5 = 22, the exact size of "/api/documents/d1/file". A wrong number
  // would cost an extra allocation or some space, not a wrong address.
  url.reserve(base_url.size() + 11 + document.identifier().size() + 5);
  // The path begins with its own slash, so the base address should not end with one; otherwise the
  // result contains two in a row.
  url.append(base_url).append("/documents/").append(document.identifier()).append("/file");
  schema.url = std::move(url);
  schema.source_url = document.source_url();
  schema.provenance = document.provenance();
  return schema;
}

// ---- photo addresses ----------------------------------------------------------

std::string photo_version(std::string_view photo_file_name) {
  // Searches from the end, so only the last extension is removed: "a1.jpg" gives "a1" and
  // "a1.b2.jpg" gives "a1.b2".
  const std::size_t dot = photo_file_name.rfind('.');
  // The whole name is kept when there is no dot, when the only dot comes first, as in ".jpg", or
  // when the last dot ends the name, as in "a1.". Without the second case ".jpg" would give an
  // empty version. An empty name has no dot and comes back empty.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == photo_file_name.size()) {
    return std::string(photo_file_name);
  }
  return std::string(photo_file_name.substr(0, dot));
}

// The version comes from the file name, so storing a photo under a new name changes the address,
// and a browser does not reuse the image it cached for the old one. Replacing the content under
// the same name leaves the address as it was.
std::optional<std::string> photo_url(std::string_view base_url, const models::Person& person) {
  // An empty file name is treated like a missing one, so clients get no address instead of one
  // with an empty version.
  if (!person.photo_file_name || person.photo_file_name->empty()) return std::nullopt;
  const std::string version = photo_version(*person.photo_file_name);
  std::string url;
  // Both 9s are literal lengths, of "/persons/" and of "/photo?v=". For base "/api", identifier
  // "p1" and file "x7.jpg" the sum is 4 + 9 + 2 + 9 + 2 = 26, which is the length of
  // "/api/persons/p1/photo?v=x7".
  url.reserve(base_url.size() + 9 + person.identifier.size() + 9 + version.size());
  url.append(base_url).append("/persons/").append(person.identifier).append("/photo?v=").append(version);
  return url;
}

}  // namespace corvanthel::api::schemas
