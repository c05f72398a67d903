// The records of the person page and of the kinship answer.
#include "corvanthel/api/schemas.hpp"
#include "corvanthel/domain/orphanhood.hpp"

namespace corvanthel::api::schemas {

const http::Record<OrphanhoodSchema>& OrphanhoodSchema::record() {
  // Age is not marked optional although it can be null: null carries a meaning of its own here, as
  // the description says, and is not the same as a field left out.
  static const http::Record<OrphanhoodSchema> table{
      "OrphanhoodSchema",
      "Loss of a parent during childhood, computed from dates.\n\n"
      "``age`` and ``maximum_age`` bound the age of the child at the death;\n"
      "``age`` is null when the death may have come before the birth.",
      {http::field("parent", &OrphanhoodSchema::parent),
       http::field("parent_label", &OrphanhoodSchema::parent_label),
       http::field("age", &OrphanhoodSchema::age),
       http::field("maximum_age", &OrphanhoodSchema::maximum_age),
       http::field("posthumous", &OrphanhoodSchema::posthumous),
       http::field("approximate", &OrphanhoodSchema::approximate)}};
  return table;
}

// The label is not taken from the orphanhood, so the caller chooses the wording and hands it over
// by value, which lets it be moved into the result. The base address serves only the parent's
// summary, which needs it for the photo link.
OrphanhoodSchema OrphanhoodSchema::from_domain(const domain::orphanhood::Orphanhood& orphanhood,
                                               std::string parent_label, std::string_view base_url) {
  OrphanhoodSchema schema;
  schema.parent = PersonSummary::from_domain(orphanhood.parent, base_url);
  schema.parent_label = std::move(parent_label);
  // The test is on presence, not on value: an age of 0 is copied as 0, and only a missing age
  // leaves the field at its default. The maximum age is copied without a test.
  if (orphanhood.age) schema.age = *orphanhood.age;
  schema.maximum_age = orphanhood.maximum_age;
  schema.posthumous = orphanhood.posthumous;
  schema.approximate = orphanhood.approximate;
  return schema;
}

const http::Record<PersonReference>& PersonReference::record() {
  // Holds no photo address, so it can be filled without a base address, unlike PersonSummary.
  static const http::Record<PersonReference> table{
      "PersonReference",
      "A person named in passing.",
      {http::field("identifier", &PersonReference::identifier),
       http::field("display_name", &PersonReference::display_name)}};
  return table;
}

const http::Record<PersonAnomaly>& PersonAnomaly::record() {
  // The value "duplicate" shares the severity field with "error" and "warning", so code that reads
  // severity must not treat it as a simple scale. The other person is described for duplicates
  // only and may be left out.
  static const http::Record<PersonAnomaly> table{
      "PersonAnomaly",
      "An anomaly involving a person: \"error\" (impossible), \"warning\" (unlikely) or "
      "\"duplicate\".",
      {http::field("key", &PersonAnomaly::key),
       http::field("code", &PersonAnomaly::code),
       http::field("severity", &PersonAnomaly::severity),
       http::field("message", &PersonAnomaly::message),
       http::field("other", &PersonAnomaly::other,
                   {.required = false, .description = "For a probable duplicate: the other person."})}};
  return table;
}

const http::Record<KeptGedcom>& KeptGedcom::record() {
  static const http::Record<KeptGedcom> table{
      "KeptGedcom",
      "GEDCOM lines Corvanthel keeps without reading them, with what they belong to.",
      {http::field("label", &KeptGedcom::label), http::field("text", &KeptGedcom::text)}};
  return table;
}

const http::Record<PersonDetail>& PersonDetail::record() {
  // Only kept_gedcom and anomalies may be left out; the eight other fields are expected, even for
  // a person with no known family. The kept lines use the KeptGedcom wording of "kept without
  // reading", so they should be carried as they are and not tidied.
  static const http::Record<PersonDetail> table{
      "PersonDetail",
      "A person with immediate family and documents.",
      {http::field("person", &PersonDetail::person),
       http::field("orphanhood", &PersonDetail::orphanhood),
       http::field("parents", &PersonDetail::parents),
       http::field("children", &PersonDetail::children),
       http::field("siblings", &PersonDetail::siblings),
       http::field("unions", &PersonDetail::unions),
       http::field("events", &PersonDetail::events),
       http::field("documents", &PersonDetail::documents),
       http::field("kept_gedcom", &PersonDetail::kept_gedcom,
                   {.required = false,
                    .description = "GEDCOM lines kept as they are from imports, written back on export."}),
       http::field("anomalies", &PersonDetail::anomalies,
                   {.required = false, .description = "Impossible or unlikely facts involving the person."})}};
  return table;
}

const http::Record<RelationshipSchema>& RelationshipSchema::record() {
  static const http::Record<RelationshipSchema> table{
      "RelationshipSchema",
      "One relationship of B to A.",
      {http::field("category", &RelationshipSchema::category),
       http::field("label", &RelationshipSchema::label),
       http::field("civil_degree", &RelationshipSchema::civil_degree),
       http::field("up_from_first", &RelationshipSchema::up_from_first),
       http::field("up_from_second", &RelationshipSchema::up_from_second),
       http::field("common_ancestors", &RelationshipSchema::common_ancestors),
       http::field("through", &RelationshipSchema::through),
       http::field("half", &RelationshipSchema::half),
       http::field("ended", &RelationshipSchema::ended)}};
  return table;
}

// A relationship names people by identifier only, and this method looks each one up in persons to
// produce full summaries. An identifier absent from the map raises no error: that person is simply
// left out, so the map should hold everyone the relationship mentions if the answer is to be
// complete.
RelationshipSchema RelationshipSchema::from_domain(const domain::kinship::Relationship& relationship,
                                                   const PersonsByIdentifier& persons,
                                                   std::string_view base_url) {
  // Points into the caller's map to avoid copying a person. It stays valid because the map is
  // const here and is not changed before the pointer is used near the end.
  const models::Person* through_person = nullptr;
  // An empty identifier counts as none, so it is never looked up. Presence is tested first because
  // reading an absent value would be undefined.
  if (relationship.through_identifier && !relationship.through_identifier->empty()) {
    if (auto found = persons.find(*relationship.through_identifier); found != persons.end()) {
      through_person = &found->second;
    }
  }
  RelationshipSchema schema;
  schema.category = relationship.category;
  schema.label = relationship.label;
  // Each of the three counts is copied when present, zero included. A missing count leaves the
  // field at its default, so "not applicable" is not turned into a distance of 0.
  if (relationship.civil_degree) schema.civil_degree = *relationship.civil_degree;
  if (relationship.up_from_first) schema.up_from_first = *relationship.up_from_first;
  if (relationship.up_from_second) schema.up_from_second = *relationship.up_from_second;
  // The reserved size is an upper bound, since unknown identifiers are skipped below. With three
  // identifiers of which one is not in the map, room is made for three and two summaries are
  // added, in the order of the relationship.
  schema.common_ancestors.reserve(relationship.common_ancestors.size());
  for (const std::string& identifier : relationship.common_ancestors) {
    if (auto found = persons.find(identifier); found != persons.end()) {
      schema.common_ancestors.push_back(PersonSummary::from_domain(found->second, base_url));
    }
  }
  // Null means either that the relationship passes through nobody or that the person was not
  // found; the answer does not tell the two apart.
  if (through_person != nullptr) schema.through = PersonSummary::from_domain(*through_person, base_url);
  schema.half = relationship.half;
  schema.ended = relationship.ended;
  return schema;
}

const http::Record<KinshipResponse>& KinshipResponse::record() {
  // The direction matters: labels describe second from the side of first, so swapping the two
  // people requires computing the relationships again, not just exchanging these fields.
  static const http::Record<KinshipResponse> table{
      "KinshipResponse",
      "Every relationship of ``second`` as seen from ``first``.",
      {http::field("first", &KinshipResponse::first),
       http::field("second", &KinshipResponse::second),
       http::field("relationships", &KinshipResponse::relationships)}};
  return table;
}

}  // namespace corvanthel::api::schemas
