// Event, parent-link and union records, and the entries of the person page.
#include "corvanthel/api/schemas.hpp"

#include "corvanthel/support/text.hpp"

namespace corvanthel::api::schemas {

// ---- EventInput, EventSchema --------------------------------------------------

const http::Record<EventInput>& EventInput::record() {
  // Built on the first call and kept for the life of the program; later calls return a reference
  // to the same table. Initialisation of a local static is also safe when several threads make the
  // first call together. No field here is mandatory, so code that reads an EventInput has to cope
  // with each of them being left out.
  static const http::Record<EventInput> table{
      "EventInput",
      "Data sent to create or update an event.",
      {http::field("kind", &EventInput::kind, {.required = false}),
       http::field("title", &EventInput::title, {.required = false, .max_length = 200}),
       http::field("date", &EventInput::date, {.required = false}),
       http::field("end_date", &EventInput::end_date, {.required = false}),
       http::field("place", &EventInput::place, {.required = false, .max_length = 300}),
       http::field("description", &EventInput::description, {.required = false, .max_length = 5000}),
       http::field("source", &EventInput::source,
                   {.required = false,
                    .max_length = 5000,
                    .description = "Where the information comes from (record, page)."})}};
  return table;
}

// Neither identifier is a field of the record, so the caller supplies both: the person who owns
// the event and the event itself. Title, place and description go through unchanged; only the
// dates and the source are converted on the way.
models::PersonEvent EventInput::to_domain(const std::string& person_identifier,
                                          const std::string& identifier) const {
  // Stays empty when no date was sent, so the domain event receives "no date" rather than a
  // default one. The end date below follows the same rule, and neither date is compared with the
  // other here.
  std::optional<models::PartialDate> start;
  if (date) start = date->to_domain();
  std::optional<models::PartialDate> finish;
  if (end_date) finish = end_date->to_domain();
  std::optional<std::string> trimmed_source;
  // A source that is absent, empty or reduced to nothing by strip() ends up as no source at all,
  // so later code has one case to test instead of three. The emptiness test has to come before the
  // move, since a moved-from string no longer has a known content.
  if (source && !source->empty()) {
    std::string trimmed = support::strip(*source);
    if (!trimmed.empty()) trimmed_source = std::move(trimmed);
  }
  // Designated initialisers must follow the declaration order of the members, so a new entry
  // cannot be placed just anywhere. The local values are moved because nothing reads them
  // afterwards; the members of this const object cannot be moved from and are passed as they are.
  return models::PersonEvent({.person_identifier = person_identifier,
                              .kind = kind,
                              .identifier = identifier,
                              .title = title,
                              .date = std::move(start),
                              .end_date = std::move(finish),
                              .place = place,
                              .description = description,
                              .source = std::move(trimmed_source)});
}

// Takes the fields of EventInput as its base and adds three that a client does not send in an
// EventInput. Calling EventInput::record() inside the initialiser guarantees that the base table
// exists before this one uses it, whichever is asked for first.
const http::Record<EventSchema>& EventSchema::record() {
  static const http::Record<EventSchema> table{
      "EventSchema",
      "An event as returned by the API.",
      EventInput::record(),
      {http::field("identifier", &EventSchema::identifier),
       http::field("person_identifier", &EventSchema::person_identifier),
       http::field("provenance", &EventSchema::provenance, {.required = false})}};
  return table;
}

// Runs opposite to EventInput::to_domain and fills the inherited fields as well as the three added
// ones. A field added to EventInput must be copied here too, or the answer would show its default
// value. Provenance travels only in this direction: to_domain does not pass it.
EventSchema EventSchema::from_domain(const models::PersonEvent& event) {
  EventSchema schema;
  schema.kind = event.kind();
  schema.title = event.title();
  schema.date = PartialDateSchema::from_domain(event.date());
  schema.end_date = PartialDateSchema::from_domain(event.end_date());
  schema.place = event.place();
  schema.description = event.description();
  schema.source = event.source();
  schema.identifier = event.identifier();
  schema.person_identifier = event.person_identifier();
  schema.provenance = event.provenance();
  return schema;
}

// ---- parent links -------------------------------------------------------------

const http::Record<ParentLinkInput>& ParentLinkInput::record() {
  // The child is not part of the data, so it has to be known from elsewhere. The pattern is handed
  // over by address, which means identifier_pattern() must return an object that lasts as long as
  // this static table.
  static const http::Record<ParentLinkInput> table{
      "ParentLinkInput",
      "Data sent to attach a parent to a child.",
      {http::field("parent_identifier", &ParentLinkInput::parent_identifier,
                   {.pattern = &identifier_pattern()}),
       http::field("kind", &ParentLinkInput::kind, {.required = false})}};
  return table;
}

const http::Record<ParentLinkChange>& ParentLinkChange::record() {
  // Unlike in ParentLinkInput, kind is not marked optional: it is the one thing this record can
  // change.
  static const http::Record<ParentLinkChange> table{
      "ParentLinkChange",
      "Data sent to change the kind of a parent link.",
      {http::field("kind", &ParentLinkChange::kind)}};
  return table;
}

const http::Record<RelativeEntry>& RelativeEntry::record() {
  // A relative may be linked by something other than a parent link, so kind and provenance can
  // both be left out, while person and label cannot.
  static const http::Record<RelativeEntry> table{
      "RelativeEntry",
      "A relative of a person, with the name of the relation.",
      {http::field("person", &RelativeEntry::person),
       http::field("label", &RelativeEntry::label),
       http::field("kind", &RelativeEntry::kind, {.required = false}),
       http::field("provenance", &RelativeEntry::provenance,
                   {.required = false,
                    .description = "Provenance of the parent link (parents and children)."})}};
  return table;
}

// ---- unions -------------------------------------------------------------------

const http::Record<UnionInput>& UnionInput::record() {
  // The pattern is applied to each partner separately and concerns the form of the identifier, not
  // whether such a person exists. The other four fields can be omitted, so a union may be recorded
  // from its two partners alone.
  static const http::Record<UnionInput> table{
      "UnionInput",
      "Data sent to create or update a union.",
      {http::field("first_partner_identifier", &UnionInput::first_partner_identifier,
                   {.pattern = &identifier_pattern()}),
       http::field("second_partner_identifier", &UnionInput::second_partner_identifier,
                   {.pattern = &identifier_pattern()}),
       http::field("kind", &UnionInput::kind, {.required = false}),
       http::field("start", &UnionInput::start, {.required = false}),
       http::field("end", &UnionInput::end, {.required = false}),
       http::field("end_reason", &UnionInput::end_reason, {.required = false})}};
  return table;
}

const http::Record<UnionSchema>& UnionSchema::record() {
  static const http::Record<UnionSchema> table{
      "UnionSchema",
      "A union as returned by the API.",
      UnionInput::record(),
      {http::field("identifier", &UnionSchema::identifier),
       http::field("provenance", &UnionSchema::provenance, {.required = false})}};
  return table;
}

// Keeps the partners in their stored order, first and second; UnionEntry is the record that
// presents a union from one side. Start and end go through LifeEventSchema, whereas the dates of
// an event use PartialDateSchema, so the two conversions are not interchangeable.
UnionSchema UnionSchema::from_domain(const models::Union& union_record) {
  UnionSchema schema;
  schema.first_partner_identifier = union_record.first_partner_identifier();
  schema.second_partner_identifier = union_record.second_partner_identifier();
  schema.kind = union_record.kind();
  schema.start = LifeEventSchema::from_domain(union_record.start());
  schema.end = LifeEventSchema::from_domain(union_record.end());
  schema.end_reason = union_record.end_reason();
  schema.identifier = union_record.identifier();
  schema.provenance = union_record.provenance();
  return schema;
}

const http::Record<UnionEntry>& UnionEntry::record() {
  // The member is called union_record because union is a reserved word in C++, while clients see
  // the field as "union". The two names therefore have to differ.
  static const http::Record<UnionEntry> table{
      "UnionEntry",
      "A union seen from one partner.",
      {http::field("union", &UnionEntry::union_record),
       http::field("partner", &UnionEntry::partner),
       http::field("label", &UnionEntry::label)}};
  return table;
}

}  // namespace corvanthel::api::schemas
