// The records of the HTTP API: the request bodies the family routes read and
// the answers they write, with their conversions from and to the domain
// entities.
//
// Every record is a plain struct with one field table of the web layer
// (http::Record), which fixes its JSON keys (the field names), their order
// (declaration order, a base record's fields first), defaults, nullability,
// limits and patterns, and the descriptions published in the API description.
// Enumerations travel as their lowercase value texts; answers write every
// field, null included.
//
// Limits and patterns bind what comes in: a request body that breaks one gets
// the web layer's 422 list before the route runs. Answers built by from_domain
// carry the stored values unchanged, even beyond those limits: a place of 400
// characters written by an import or by the outside assistant must not make
// every view of the tree fail. A client that sends such a value back gets the
// ordinary 422 for that field.
//
// Records only check form (types, ranges, lengths, patterns); every rule of
// genealogy belongs to the domain constructors, which to_domain calls and whose
// DomainError it lets pass unchanged (answered 422 with its French text).
//
// The records are values built for one request or one answer; the conversions
// read only their arguments, so any number of threads use them at once.
// Cached answers shared between requests must be deep-copied before a change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvanthel/domain/kinship.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/http/record.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::domain::orphanhood {
struct Orphanhood;
}

// ---------------------------------------------------------------------------
// Enumerations as the records carry them (value texts, in declaration order).

#define CORVANTHEL_DECLARE_ENUM_NAMES(Enum, Name)                                   \
  template <>                                                                     \
  struct corvanthel::http::EnumNames<Enum> {                                      \
    static constexpr std::string_view name = Name;                                \
    static const std::vector<std::pair<Enum, std::string_view>>& values();        \
  };
CORVANTHEL_DECLARE_ENUM_NAMES(corvanthel::domain::models::Gender, "Gender")
CORVANTHEL_DECLARE_ENUM_NAMES(corvanthel::domain::models::VitalStatus, "VitalStatus")
CORVANTHEL_DECLARE_ENUM_NAMES(corvanthel::domain::models::DateQualifier, "DateQualifier")
CORVANTHEL_DECLARE_ENUM_NAMES(corvanthel::domain::models::PersonSituation, "PersonSituation")
CORVANTHEL_DECLARE_ENUM_NAMES(corvanthel::domain::models::Provenance, "Provenance")
CORVANTHEL_DECLARE_ENUM_NAMES(corvanthel::domain::models::EventKind, "EventKind")
CORVANTHEL_DECLARE_ENUM_NAMES(corvanthel::domain::models::ParentLinkKind, "ParentLinkKind")
CORVANTHEL_DECLARE_ENUM_NAMES(corvanthel::domain::models::UnionKind, "UnionKind")
CORVANTHEL_DECLARE_ENUM_NAMES(corvanthel::domain::models::UnionEndReason, "UnionEndReason")
CORVANTHEL_DECLARE_ENUM_NAMES(corvanthel::domain::kinship::RelationshipCategory,
                              "RelationshipCategory")
#undef CORVANTHEL_DECLARE_ENUM_NAMES

namespace corvanthel::api::schemas {

namespace models = domain::models;

// The form of the identifiers that request records name: exactly 32 lowercase
// hexadecimal digits, the whole text (a trailing line feed is refused).
inline constexpr std::string_view IDENTIFIER_REGEX = "^[0-9a-f]{32}$";
// IDENTIFIER_REGEX as the pattern of a record field or a parameter.
const http::Pattern& identifier_pattern();

// ---------------------------------------------------------------------------
// Dates and life events

// The second date of a range or an alternative: always a plain exact date.
struct SecondDateSchema {
  std::int64_t year = 0;
  std::optional<std::int64_t> month;
  std::optional<std::int64_t> day;

  static const http::Record<SecondDateSchema>& record();
};

// A possibly incomplete date. The record does not relate its fields: a day
// without a month, 31 April or a "between" date without a second date pass
// it, and to_domain is refused by PartialDate.
struct PartialDateSchema {
  std::int64_t year = 0;
  std::optional<std::int64_t> month;
  std::optional<std::int64_t> day;
  models::DateQualifier qualifier = models::DateQualifier::EXACT;
  std::optional<SecondDateSchema> second;

  // The second date is built (and refused) before the first is looked at.
  models::PartialDate to_domain() const;
  static std::optional<PartialDateSchema> from_domain(const std::optional<models::PartialDate>& date);
  static PartialDateSchema from_domain(const models::PartialDate& date);

  static const http::Record<PartialDateSchema>& record();
};

// A birth worked out from an age stated at another event of the person.
struct BirthFromAgeSchema {
  std::int64_t age = 0;
  std::string reference;

  models::BirthFromAge to_domain() const;
  static std::optional<BirthFromAgeSchema> from_domain(
      const std::optional<models::BirthFromAge>& rule);

  static const http::Record<BirthFromAgeSchema>& record();
};

// Date, place and source of a birth, a death, or the start or end of a union.
struct LifeEventSchema {
  std::optional<PartialDateSchema> date;
  std::optional<std::string> place;
  std::optional<std::string> source;

  // Place and source trimmed of white space, none when nothing is left (the
  // limits applied to the texts as received, before trimming).
  models::LifeEvent to_domain() const;
  // Place and source as stored, not trimmed again.
  static LifeEventSchema from_domain(const models::LifeEvent& event);

  static const http::Record<LifeEventSchema>& record();
};

// ---------------------------------------------------------------------------
// Persons and documents

// The body of the update of a person. The person routes build the Person
// from its fields; the person's own checks apply then.
struct PersonInput {
  std::string first_name;
  std::string last_name;
  models::Gender gender = models::Gender::UNKNOWN;
  models::VitalStatus vital_status = models::VitalStatus::UNKNOWN;
  LifeEventSchema birth;
  LifeEventSchema death;
  std::vector<std::string> professions;
  std::vector<models::PersonSituation> situations;
  std::optional<BirthFromAgeSchema> birth_from_age;
  std::optional<std::string> source;

  static const http::Record<PersonInput>& record();
};

// The body of the creation of a person, optionally with an imported identifier.
struct PersonCreation : PersonInput {
  std::optional<std::string> identifier;

  static const http::Record<PersonCreation>& record();
};

// A person as every view of the API shows it.
struct PersonSummary {
  std::string identifier;
  std::string first_name;
  std::string last_name;
  std::string display_name;
  models::Gender gender = models::Gender::UNKNOWN;
  models::VitalStatus vital_status = models::VitalStatus::UNKNOWN;
  LifeEventSchema birth;
  LifeEventSchema death;
  std::vector<std::string> professions;
  // Sorted by value text, each once.
  std::vector<models::PersonSituation> situations;
  std::optional<std::string> photo_url;  // required, may be null
  std::optional<BirthFromAgeSchema> birth_from_age;
  models::Provenance provenance = models::Provenance::USER;
  std::optional<std::string> source;

  // Every field from the person, nothing changed that is copied; the photo
  // address from the profile's URL prefix.
  static PersonSummary from_domain(const models::Person& person, std::string_view base_url);

  static const http::Record<PersonSummary>& record();
};

// A page of search results; `total` counts every match.
struct PersonPage {
  std::vector<PersonSummary> persons;
  std::int64_t total = 0;

  static const http::Record<PersonPage>& record();
};

// A document attached to a person; its owner and stored file name never
// appear.
struct DocumentSchema {
  std::string identifier;
  std::string title;
  std::string media_type;
  std::optional<std::string> description;  // required, may be null
  std::string url;
  std::optional<std::string> source_url;
  models::Provenance provenance = models::Provenance::USER;

  static DocumentSchema from_domain(const models::Document& document, std::string_view base_url);

  static const http::Record<DocumentSchema>& record();
};

// The version of a stored photo: the name without its last extension (the
// text before the last dot, when that dot is neither first nor last), else
// the whole name. A stored name is 32 fresh random digits and an extension, so
// every upload gives a new version.
std::string photo_version(std::string_view photo_file_name);

// "<base_url>/persons/<identifier>/photo?v=<version>", nothing escaped; none
// when the person has no photo (none or the empty name).
std::optional<std::string> photo_url(std::string_view base_url, const models::Person& person);

// ---------------------------------------------------------------------------
// Events, parent links and unions

// What a client sends to create or replace an event.
struct EventInput {
  models::EventKind kind = models::EventKind::OTHER;
  std::optional<std::string> title;
  std::optional<PartialDateSchema> date;
  std::optional<PartialDateSchema> end_date;
  std::optional<std::string> place;
  std::optional<std::string> description;
  std::optional<std::string> source;

  // The event of this input for that person under that identifier: date,
  // then end date converted (the first refusal wins), the source trimmed
  // here, title, place and description trimmed by the entity.
  models::PersonEvent to_domain(const std::string& person_identifier,
                                const std::string& identifier) const;

  static const http::Record<EventInput>& record();
};

// An event as the API returns it; its kept GEDCOM lines are not carried.
struct EventSchema : EventInput {
  std::string identifier;
  std::string person_identifier;
  models::Provenance provenance = models::Provenance::USER;

  static EventSchema from_domain(const models::PersonEvent& event);

  static const http::Record<EventSchema>& record();
};

// A parent to attach to the child named in the path.
struct ParentLinkInput {
  std::string parent_identifier;
  models::ParentLinkKind kind = models::ParentLinkKind::BIOLOGICAL;

  static const http::Record<ParentLinkInput>& record();
};

// The new kind of the link between the parent and the child of the path.
struct ParentLinkChange {
  models::ParentLinkKind kind = models::ParentLinkKind::BIOLOGICAL;  // required

  static const http::Record<ParentLinkChange>& record();
};

// A parent, child or sibling of the page's person, with the French name of
// the relation; kind and provenance are the parent link's (null for siblings).
struct RelativeEntry {
  PersonSummary person;
  std::string label;
  std::optional<models::ParentLinkKind> kind;
  std::optional<models::Provenance> provenance;

  static const http::Record<RelativeEntry>& record();
};

// What a client sends to create or replace a union.
struct UnionInput {
  std::string first_partner_identifier;
  std::string second_partner_identifier;
  models::UnionKind kind = models::UnionKind::UNKNOWN;
  LifeEventSchema start;
  LifeEventSchema end;
  std::optional<models::UnionEndReason> end_reason;

  static const http::Record<UnionInput>& record();
};

// A union as the API returns it; its kept GEDCOM lines are not carried.
struct UnionSchema : UnionInput {
  std::string identifier;
  models::Provenance provenance = models::Provenance::USER;

  static UnionSchema from_domain(const models::Union& union_record);

  static const http::Record<UnionSchema>& record();
};

// A union seen from one partner.
struct UnionEntry {
  UnionSchema union_record;  // "union" on the wire (a keyword here)
  PersonSummary partner;
  std::string label;

  static const http::Record<UnionEntry>& record();
};

// ---------------------------------------------------------------------------
// The person page and kinship (answers only)

// A parent the person certainly lost before adulthood, with the bounds of the
// person's age at that death (copied from one domain Orphanhood).
struct OrphanhoodSchema {
  PersonSummary parent;
  std::string parent_label;
  std::optional<std::int64_t> age;  // required, may be null
  std::int64_t maximum_age = 0;
  bool posthumous = false;
  bool approximate = false;

  static OrphanhoodSchema from_domain(const domain::orphanhood::Orphanhood& orphanhood,
                                      std::string parent_label, std::string_view base_url);

  static const http::Record<OrphanhoodSchema>& record();
};

// A person named in passing.
struct PersonReference {
  std::string identifier;
  std::string display_name;

  static const http::Record<PersonReference>& record();
};

// An anomaly shown on the page of a person it involves; `severity` is the
// analysis's text, not restricted here.
struct PersonAnomaly {
  std::string key;
  std::string code;
  std::string severity;
  std::string message;
  std::optional<PersonReference> other;

  static const http::Record<PersonAnomaly>& record();
};

// GEDCOM lines an import kept without reading them, with what they belong to.
struct KeptGedcom {
  std::string label;
  std::string text;

  static const http::Record<KeptGedcom>& record();
};

// The page of one person.
struct PersonDetail {
  PersonSummary person;
  std::vector<OrphanhoodSchema> orphanhood;
  std::vector<RelativeEntry> parents;
  std::vector<RelativeEntry> children;
  std::vector<RelativeEntry> siblings;
  std::vector<UnionEntry> unions;
  std::vector<EventSchema> events;
  std::vector<DocumentSchema> documents;
  std::vector<KeptGedcom> kept_gedcom;
  std::vector<PersonAnomaly> anomalies;

  static const http::Record<PersonDetail>& record();
};

// The persons a relationship names, by identifier.
using PersonsByIdentifier =
    std::unordered_map<std::string, models::Person, support::StringHash, std::equal_to<>>;

// One relationship of B, the person named, as seen from A.
struct RelationshipSchema {
  domain::kinship::RelationshipCategory category = domain::kinship::RelationshipCategory::CONSANGUINITY;
  std::string label;
  std::optional<std::int64_t> civil_degree;
  std::optional<std::int64_t> up_from_first;
  std::optional<std::int64_t> up_from_second;
  std::vector<PersonSummary> common_ancestors;
  std::optional<PersonSummary> through;
  bool half = false;
  bool ended = false;

  // The common ancestors and the person it goes through as summaries, when
  // `persons` holds them; a missing one is left out (an ancestor) or null
  // (through), without error. An empty through identifier is not looked up.
  static RelationshipSchema from_domain(const domain::kinship::Relationship& relationship,
                                        const PersonsByIdentifier& persons,
                                        std::string_view base_url);

  static const http::Record<RelationshipSchema>& record();
};

// Every relationship of `second` as seen from `first`.
struct KinshipResponse {
  PersonSummary first;
  PersonSummary second;
  std::vector<RelationshipSchema> relationships;

  static const http::Record<KinshipResponse>& record();
};

}  // namespace corvanthel::api::schemas
