// The records of a family tree: identifiers, the domain error, the closed
// vocabularies (enumerations), partial dates, life events, ages stated at an
// event, persons, parent links, unions, person events and documents.
//
// Every record but LifeEvent and Document checks itself in its constructor and
// refuses a bad value with a DomainError carrying a French sentence for the
// user; the checks run in a fixed order and the first failure wins, so one
// refusal names one fault. Records other than Person are immutable: private
// fields, read through accessors; a changed record is a new one, built (and
// checked) again, for instance from `fields()` with one field changed.
// Person is mutable: public fields, checked and normalised once, when built.
//
// Enumerations are stored and transmitted as their lowercase value texts. They
// compare and sort by those texts (not by declaration order), so a
// std::set<PersonSituation> lists its members alphabetically by value.
//
// Everything here is a pure value: no storage, no clock, no lock. Built records
// may be shared read-only between threads.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::domain::models {

// ---------------------------------------------------------------------------
// Identifiers and the domain error

// What kind of refusal a DomainError is, for callers that treat some
// refusals apart; the French sentence is for the user only and is never
// compared.
enum class DomainErrorCode {
  UNSPECIFIED,
  // The parent link asked for already exists, whatever its kind.
  LINK_EXISTS,
};

// The refusal of a genealogical rule. Its what() is the French sentence for
// the user, unchanged; the HTTP layer answers it with 422. code() tells the
// refusals that callers recognise.
class DomainError : public support::ValueError {
 public:
  explicit DomainError(const std::string& message, DomainErrorCode code = DomainErrorCode::UNSPECIFIED)
      : support::ValueError(message), code_(code) {}

  DomainErrorCode code() const noexcept { return code_; }

 private:
  DomainErrorCode code_;
};

// The form of every identifier: the whole text is 32 lowercase hexadecimal
// digits (a trailing line feed is refused too). Checked by a hand-written
// scanner, see matches_identifier_pattern.
inline constexpr std::string_view IDENTIFIER_PATTERN = "^[0-9a-f]{32}$";

// True exactly when the whole text matches IDENTIFIER_PATTERN.
bool matches_identifier_pattern(std::string_view text) noexcept;

// A new random identifier: a version-4 UUID whose random bits come from the
// operating system (getrandom), written as 32 lowercase hexadecimal digits.
std::string generate_identifier();

// The identifier, unchanged, when it matches IDENTIFIER_PATTERN; otherwise a
// DomainError "Identifiant invalide : " followed by the value quoted by
// support::quoted_text. Neither trims nor lower-cases.
std::string validate_identifier(std::string_view identifier);

// ---------------------------------------------------------------------------
// Enumerations. For each: the members in declared order (ALL_...); to_value()
// giving the value text (to_string() gives it as a std::string); parse_...()
// turning a text into a member (exact match, case counting; any other text
// throws a plain support::ValueError, never a DomainError); operator<< writing
// the value text; comparisons by value text.

enum class Gender { MALE, FEMALE, UNKNOWN };
enum class VitalStatus { LIVING, DECEASED, UNKNOWN };
enum class DateQualifier { EXACT, ABOUT, BEFORE, AFTER, BETWEEN, OR, ESTIMATED, CALCULATED };
enum class ParentLinkKind { BIOLOGICAL, ADOPTIVE, FOSTER, GUARDIAN };
enum class PersonSituation {
  ORPHAN,
  FOUNDLING,
  ABANDONED,
  WARD_OF_STATE,
  WARD_OF_NATION,
  FATHER_NOT_NAMED,
  MOTHER_NOT_NAMED,
  NATURAL_CHILD,
  LEGITIMATED,
};
enum class UnionKind { MARRIAGE, CIVIL_PARTNERSHIP, COHABITATION, UNKNOWN };
enum class UnionEndReason { DIVORCE, SEPARATION, DEATH };
enum class EventKind {
  BAPTISM,
  BURIAL,
  RESIDENCE,
  MILITARY,
  EDUCATION,
  MEDICAL,
  RELIGIOUS,
  MIGRATION,
  CENSUS,
  DISTINCTION,
  OTHER,
};
enum class Provenance { USER, AI, AI_REVIEWED };

inline constexpr std::array<Gender, 3> ALL_GENDERS = {Gender::MALE, Gender::FEMALE,
                                                      Gender::UNKNOWN};
inline constexpr std::array<VitalStatus, 3> ALL_VITAL_STATUSES = {
    VitalStatus::LIVING, VitalStatus::DECEASED, VitalStatus::UNKNOWN};
inline constexpr std::array<DateQualifier, 8> ALL_DATE_QUALIFIERS = {
    DateQualifier::EXACT,   DateQualifier::ABOUT, DateQualifier::BEFORE,    DateQualifier::AFTER,
    DateQualifier::BETWEEN, DateQualifier::OR,    DateQualifier::ESTIMATED, DateQualifier::CALCULATED};
inline constexpr std::array<ParentLinkKind, 4> ALL_PARENT_LINK_KINDS = {
    ParentLinkKind::BIOLOGICAL, ParentLinkKind::ADOPTIVE, ParentLinkKind::FOSTER,
    ParentLinkKind::GUARDIAN};
inline constexpr std::array<PersonSituation, 9> ALL_PERSON_SITUATIONS = {
    PersonSituation::ORPHAN,           PersonSituation::FOUNDLING,
    PersonSituation::ABANDONED,        PersonSituation::WARD_OF_STATE,
    PersonSituation::WARD_OF_NATION,   PersonSituation::FATHER_NOT_NAMED,
    PersonSituation::MOTHER_NOT_NAMED, PersonSituation::NATURAL_CHILD,
    PersonSituation::LEGITIMATED};
inline constexpr std::array<UnionKind, 4> ALL_UNION_KINDS = {
    UnionKind::MARRIAGE, UnionKind::CIVIL_PARTNERSHIP, UnionKind::COHABITATION,
    UnionKind::UNKNOWN};
inline constexpr std::array<UnionEndReason, 3> ALL_UNION_END_REASONS = {
    UnionEndReason::DIVORCE, UnionEndReason::SEPARATION, UnionEndReason::DEATH};
inline constexpr std::array<EventKind, 11> ALL_EVENT_KINDS = {
    EventKind::BAPTISM,   EventKind::BURIAL,    EventKind::RESIDENCE,   EventKind::MILITARY,
    EventKind::EDUCATION, EventKind::MEDICAL,   EventKind::RELIGIOUS,   EventKind::MIGRATION,
    EventKind::CENSUS,    EventKind::DISTINCTION, EventKind::OTHER};
inline constexpr std::array<Provenance, 3> ALL_PROVENANCES = {Provenance::USER, Provenance::AI,
                                                              Provenance::AI_REVIEWED};

constexpr std::string_view to_value(Gender member) noexcept {
  switch (member) {
    case Gender::MALE: return "male";
    case Gender::FEMALE: return "female";
    case Gender::UNKNOWN: return "unknown";
  }
  return {};
}
constexpr std::string_view to_value(VitalStatus member) noexcept {
  switch (member) {
    case VitalStatus::LIVING: return "living";
    case VitalStatus::DECEASED: return "deceased";
    case VitalStatus::UNKNOWN: return "unknown";
  }
  return {};
}
constexpr std::string_view to_value(DateQualifier member) noexcept {
  switch (member) {
    case DateQualifier::EXACT: return "exact";
    case DateQualifier::ABOUT: return "about";
    case DateQualifier::BEFORE: return "before";
    case DateQualifier::AFTER: return "after";
    case DateQualifier::BETWEEN: return "between";
    case DateQualifier::OR: return "or";
    case DateQualifier::ESTIMATED: return "estimated";
    case DateQualifier::CALCULATED: return "calculated";
  }
  return {};
}
constexpr std::string_view to_value(ParentLinkKind member) noexcept {
  switch (member) {
    case ParentLinkKind::BIOLOGICAL: return "biological";
    case ParentLinkKind::ADOPTIVE: return "adoptive";
    case ParentLinkKind::FOSTER: return "foster";
    case ParentLinkKind::GUARDIAN: return "guardian";
  }
  return {};
}
constexpr std::string_view to_value(PersonSituation member) noexcept {
  switch (member) {
    case PersonSituation::ORPHAN: return "orphan";
    case PersonSituation::FOUNDLING: return "foundling";
    case PersonSituation::ABANDONED: return "abandoned";
    case PersonSituation::WARD_OF_STATE: return "ward_of_state";
    case PersonSituation::WARD_OF_NATION: return "ward_of_nation";
    case PersonSituation::FATHER_NOT_NAMED: return "father_not_named";
    case PersonSituation::MOTHER_NOT_NAMED: return "mother_not_named";
    case PersonSituation::NATURAL_CHILD: return "natural_child";
    case PersonSituation::LEGITIMATED: return "legitimated";
  }
  return {};
}
constexpr std::string_view to_value(UnionKind member) noexcept {
  switch (member) {
    case UnionKind::MARRIAGE: return "marriage";
    case UnionKind::CIVIL_PARTNERSHIP: return "civil_partnership";
    case UnionKind::COHABITATION: return "cohabitation";
    case UnionKind::UNKNOWN: return "unknown";
  }
  return {};
}
constexpr std::string_view to_value(UnionEndReason member) noexcept {
  switch (member) {
    case UnionEndReason::DIVORCE: return "divorce";
    case UnionEndReason::SEPARATION: return "separation";
    case UnionEndReason::DEATH: return "death";
  }
  return {};
}
constexpr std::string_view to_value(EventKind member) noexcept {
  switch (member) {
    case EventKind::BAPTISM: return "baptism";
    case EventKind::BURIAL: return "burial";
    case EventKind::RESIDENCE: return "residence";
    case EventKind::MILITARY: return "military";
    case EventKind::EDUCATION: return "education";
    case EventKind::MEDICAL: return "medical";
    case EventKind::RELIGIOUS: return "religious";
    case EventKind::MIGRATION: return "migration";
    case EventKind::CENSUS: return "census";
    case EventKind::DISTINCTION: return "distinction";
    case EventKind::OTHER: return "other";
  }
  return {};
}
constexpr std::string_view to_value(Provenance member) noexcept {
  switch (member) {
    case Provenance::USER: return "user";
    case Provenance::AI: return "ai";
    case Provenance::AI_REVIEWED: return "ai_reviewed";
  }
  return {};
}

// Text to member: the member whose value equals the text exactly; otherwise a
// plain support::ValueError ("'Orphan' is not a valid PersonSituation").
Gender parse_gender(std::string_view text);
VitalStatus parse_vital_status(std::string_view text);
DateQualifier parse_date_qualifier(std::string_view text);
ParentLinkKind parse_parent_link_kind(std::string_view text);
PersonSituation parse_person_situation(std::string_view text);
UnionKind parse_union_kind(std::string_view text);
UnionEndReason parse_union_end_reason(std::string_view text);
EventKind parse_event_kind(std::string_view text);
Provenance parse_provenance(std::string_view text);

// Filiation links (biological, adoptive) make kinship; care links (foster,
// guardian) are shown but make none.
constexpr bool is_filiation(ParentLinkKind kind) noexcept {
  return kind == ParentLinkKind::BIOLOGICAL || kind == ParentLinkKind::ADOPTIVE;
}

// Members order as their value texts do. These are plain (non-template)
// functions on purpose: they then replace the built-in comparison of the
// enumeration, which would order by declaration.
#define CORVANTHEL_ORDER_BY_VALUE(Enum)                                                        \
  constexpr bool operator<(Enum left, Enum right) noexcept {                                   \
    return to_value(left) < to_value(right);                                                   \
  }                                                                                            \
  constexpr bool operator>(Enum left, Enum right) noexcept { return right < left; }            \
  constexpr bool operator<=(Enum left, Enum right) noexcept { return !(right < left); }        \
  constexpr bool operator>=(Enum left, Enum right) noexcept { return !(left < right); }        \
  constexpr std::strong_ordering operator<=>(Enum left, Enum right) noexcept {                 \
    return to_value(left) <=> to_value(right);                                                 \
  }                                                                                            \
  std::ostream& operator<<(std::ostream& out, Enum member);                                   \
  inline std::string to_string(Enum member) { return std::string(to_value(member)); }
CORVANTHEL_ORDER_BY_VALUE(Gender)
CORVANTHEL_ORDER_BY_VALUE(VitalStatus)
CORVANTHEL_ORDER_BY_VALUE(DateQualifier)
CORVANTHEL_ORDER_BY_VALUE(ParentLinkKind)
CORVANTHEL_ORDER_BY_VALUE(PersonSituation)
CORVANTHEL_ORDER_BY_VALUE(UnionKind)
CORVANTHEL_ORDER_BY_VALUE(UnionEndReason)
CORVANTHEL_ORDER_BY_VALUE(EventKind)
CORVANTHEL_ORDER_BY_VALUE(Provenance)
#undef CORVANTHEL_ORDER_BY_VALUE

// A small immutable set of qualifiers, its members sorted by value text.
template <std::size_t N>
struct QualifierSet {
  std::array<DateQualifier, N> members;

  constexpr bool contains(DateQualifier qualifier) const noexcept {
    for (DateQualifier member : members) {
      if (member == qualifier) return true;
    }
    return false;
  }
  constexpr std::size_t size() const noexcept { return N; }
  constexpr auto begin() const noexcept { return members.begin(); }
  constexpr auto end() const noexcept { return members.end(); }
};

// The qualifiers whose date carries a second date.
inline constexpr QualifierSet<2> TWO_DATE_QUALIFIERS{{DateQualifier::BETWEEN, DateQualifier::OR}};
// The qualifiers with no known margin: their dates have neither a first nor a
// last possible day.
inline constexpr QualifierSet<3> VAGUE_QUALIFIERS{
    {DateQualifier::ABOUT, DateQualifier::CALCULATED, DateQualifier::ESTIMATED}};

// The first or last name of a person whose name nobody knows.
inline constexpr std::string_view UNKNOWN_NAME = "?";
// The largest age (whole years) from which a birth date is calculated.
inline constexpr int MAXIMUM_AGE = 130;
// The form of the event at which an age is stated: "death", or "union:" or
// "event:" followed by an identifier. Whole text, case-sensitive.
inline constexpr std::string_view AGE_REFERENCE_PATTERN =
    "^(death|union:[0-9a-f]{32}|event:[0-9a-f]{32})$";

// True exactly when the whole text matches AGE_REFERENCE_PATTERN.
bool matches_age_reference_pattern(std::string_view text) noexcept;

// ---------------------------------------------------------------------------
// Partial dates

// (year, month or 0, day or 0): the chronological key of a date.
using SortKey = std::tuple<int, int, int>;
// (year, month, day): one calendar day of the proleptic Gregorian calendar;
// compared lexicographically.
using DayBound = std::tuple<int, int, int>;

// Proleptic Gregorian leap years: divisible by 4, except centuries not
// divisible by 400.
constexpr bool is_leap_year(int year) noexcept {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}
// Days of a month (1 to 12) in a year.
constexpr int days_in_month(int year, int month) noexcept {
  constexpr int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return lengths[month - 1];
}

// A date known in part: a year alone, a year and a month, or a full day, with
// its precision (qualifier) and, for "between" and "or", a second date, itself
// a plain exact date without a second date, whose sort key is strictly greater.
class PartialDate {
 public:
  // Checks, in order (first failure raises DomainError):
  //   "Année hors limites : <year>", "Un jour ne peut pas être donné sans mois.",
  //   "Mois hors limites : <month>", "Jour hors limites : <day>",
  //   "Une date « entre » ou « ou » demande une seconde date.",
  //   "La seconde date d'un intervalle doit être une date simple.",
  //   "La seconde date doit être postérieure à la première.",
  //   "Seules les dates « entre » et « ou » ont une seconde date."
  // The parts are taken as 64-bit integers so that an out-of-range value from
  // outside is reported as given rather than wrapped.
  explicit PartialDate(std::int64_t year, std::optional<std::int64_t> month = std::nullopt,
                       std::optional<std::int64_t> day = std::nullopt,
                       DateQualifier qualifier = DateQualifier::EXACT,
                       std::optional<PartialDate> second = std::nullopt);

  int year() const noexcept { return year_; }
  std::optional<int> month() const noexcept { return month_; }
  std::optional<int> day() const noexcept { return day_; }
  DateQualifier qualifier() const noexcept { return qualifier_; }
  // The second date of a between/or date, or nullptr.
  const PartialDate* second() const noexcept { return second_.get(); }

  SortKey sort_key() const noexcept;
  // First possible day; none for before and for the vague qualifiers.
  std::optional<DayBound> earliest_day() const noexcept;
  // Last possible day (the second date's for between/or); none for after and
  // for the vague qualifiers.
  std::optional<DayBound> latest_day() const noexcept;

  friend bool operator==(const PartialDate& left, const PartialDate& right) noexcept;

 private:
  int year_;
  std::optional<int> month_;
  std::optional<int> day_;
  DateQualifier qualifier_;
  // Immutable, so sharing it between copies is safe.
  std::shared_ptr<const PartialDate> second_;
};

std::ostream& operator<<(std::ostream& out, const PartialDate& date);

// True only when the last possible day of `first` is strictly before the first
// possible day of `second`; false when either bound is unknown.
bool is_certainly_before(const PartialDate& first, const PartialDate& second) noexcept;

// ---------------------------------------------------------------------------
// Life events and ages at an event

// Date, place and source of a birth, a death, or the start or end of a union.
// Checks nothing; texts are held as given.
class LifeEvent {
 public:
  LifeEvent() = default;
  explicit LifeEvent(std::optional<PartialDate> date,
                     std::optional<std::string> place = std::nullopt,
                     std::optional<std::string> source = std::nullopt);

  const std::optional<PartialDate>& date() const noexcept { return date_; }
  const std::optional<std::string>& place() const noexcept { return place_; }
  const std::optional<std::string>& source() const noexcept { return source_; }

  // No date, and place and source none or empty (a blank is not empty).
  bool is_empty() const noexcept;

  friend bool operator==(const LifeEvent&, const LifeEvent&) = default;

 private:
  std::optional<PartialDate> date_;
  std::optional<std::string> place_;
  std::optional<std::string> source_;
};

// A birth known only through an age stated at another event.
class BirthFromAge {
 public:
  // Checks, in order: "Âge hors limites : <age> (de 0 à 130 ans).", then
  // "Événement de référence de l'âge invalide : <reference>".
  BirthFromAge(std::int64_t age, std::string reference);

  int age() const noexcept { return age_; }
  const std::string& reference() const noexcept { return reference_; }

  // The event's year minus the age, qualified calculated; none without a
  // reference date or when the year would fall below 1.
  std::optional<PartialDate> birth_date(const std::optional<PartialDate>& reference_date) const;

  friend bool operator==(const BirthFromAge&, const BirthFromAge&) = default;

 private:
  int age_;
  std::string reference_;
};

// ---------------------------------------------------------------------------
// Persons

// Kept GEDCOM lines by slot, in insertion order (equality ignores order).
using GedcomExtra = support::OrderedMap<std::string, std::string>;

// A situation as given to a person being built: a member or its value text,
// turned into a member at the right step of the checks.
class SituationValue {
 public:
  SituationValue(PersonSituation member) : value_(member) {}  // NOLINT: implicit on purpose
  SituationValue(std::string text) : value_(std::move(text)) {}  // NOLINT
  SituationValue(std::string_view text) : value_(std::string(text)) {}  // NOLINT
  SituationValue(const char* text) : value_(std::string(text)) {}  // NOLINT

  // The member; a text that is no member's value throws support::ValueError.
  PersonSituation resolve() const;

 private:
  std::variant<PersonSituation, std::string> value_;
};

// Everything a person is built from, as given (before normalisation).
// Designated initializers in this order: Person({.first_name = "Jean", ...}).
struct PersonFields {
  std::string first_name;
  std::string last_name;
  std::optional<std::string> identifier{};  // none: a new identifier
  Gender gender = Gender::UNKNOWN;
  VitalStatus vital_status = VitalStatus::UNKNOWN;
  LifeEvent birth{};
  LifeEvent death{};
  std::vector<std::string> professions{};
  std::optional<std::string> photo_file_name{};
  std::vector<SituationValue> situations{};
  std::optional<BirthFromAge> birth_from_age{};
  Provenance provenance = Provenance::USER;
  std::optional<std::string> source{};
  GedcomExtra gedcom_extra{};
};

// One individual of the tree. Mutable: the fields are public; building checks
// and normalises them once, a later assignment is neither checked nor
// normalised. No hash: key persons by identifier.
class Person {
 public:
  // Steps, in order: identifier ("Identifiant invalide : ..."); situations
  // turned into members (plain ValueError for an unknown text); names trimmed;
  // "Le nom et le prénom sont obligatoires."; professions trimmed, empty ones
  // dropped; a recorded death: "Une personne vivante ne peut pas avoir de décès
  // renseigné." for a living person, else the person becomes deceased;
  // "Le décès ne peut pas précéder la naissance.".
  explicit Person(PersonFields fields);
  // The same with only the two names given. (Write Person("Jean", "Dupont")
  // or Person({.first_name = ..., ...}); Person({"Jean", "Dupont"}) is
  // ambiguous with the copy constructor.)
  Person(std::string first_name, std::string last_name);

  std::string first_name;
  std::string last_name;
  std::string identifier;
  Gender gender = Gender::UNKNOWN;
  VitalStatus vital_status = VitalStatus::UNKNOWN;
  LifeEvent birth;
  LifeEvent death;
  std::vector<std::string> professions;
  std::optional<std::string> photo_file_name;
  std::set<PersonSituation> situations;
  std::optional<BirthFromAge> birth_from_age;
  Provenance provenance = Provenance::USER;
  std::optional<std::string> source;
  GedcomExtra gedcom_extra;

  // "Inconnu", "Inconnue" or "Inconnu(e)" (by gender) when both names are "?";
  // otherwise the first name, a blank and the last name, as stored.
  std::string display_name() const;

  // The current fields, ready to be changed and built again (checked anew).
  PersonFields fields() const;

  friend bool operator==(const Person&, const Person&) = default;
};

// ---------------------------------------------------------------------------
// Parent links, unions, person events, documents

// A directed edge from a parent (or caregiver) to a child.
class ParentLink {
 public:
  // Checks, in order: both identifiers ("Identifiant invalide : ..."), then
  // "Une personne ne peut pas être son propre parent.".
  ParentLink(std::string parent_identifier, std::string child_identifier,
             ParentLinkKind kind = ParentLinkKind::BIOLOGICAL,
             Provenance provenance = Provenance::USER);

  const std::string& parent_identifier() const noexcept { return parent_identifier_; }
  const std::string& child_identifier() const noexcept { return child_identifier_; }
  ParentLinkKind kind() const noexcept { return kind_; }
  Provenance provenance() const noexcept { return provenance_; }

  friend bool operator==(const ParentLink&, const ParentLink&) = default;

 private:
  std::string parent_identifier_;
  std::string child_identifier_;
  ParentLinkKind kind_;
  Provenance provenance_;
};

struct UnionFields {
  std::string first_partner_identifier;
  std::string second_partner_identifier;
  std::optional<std::string> identifier{};  // none: a new identifier
  UnionKind kind = UnionKind::UNKNOWN;
  LifeEvent start{};
  LifeEvent end{};
  std::optional<UnionEndReason> end_reason{};
  Provenance provenance = Provenance::USER;
  GedcomExtra gedcom_extra{};
};

// An undirected edge between two partners; several may join the same two.
class Union {
 public:
  // Checks, in order: identifier, first and second partner identifiers
  // ("Identifiant invalide : ..."); "Une union relie deux personnes
  // distinctes."; "La fin de l'union ne peut pas précéder son début.".
  explicit Union(UnionFields fields);

  const std::string& first_partner_identifier() const noexcept { return first_partner_identifier_; }
  const std::string& second_partner_identifier() const noexcept {
    return second_partner_identifier_;
  }
  const std::string& identifier() const noexcept { return identifier_; }
  UnionKind kind() const noexcept { return kind_; }
  const LifeEvent& start() const noexcept { return start_; }
  const LifeEvent& end() const noexcept { return end_; }
  std::optional<UnionEndReason> end_reason() const noexcept { return end_reason_; }
  Provenance provenance() const noexcept { return provenance_; }
  const GedcomExtra& gedcom_extra() const noexcept { return gedcom_extra_; }

  // Divorce or separation only: a union ended by a death is not "ended".
  bool is_ended() const noexcept;
  // The partner of `identifier`; DomainError "<identifier> ne fait pas partie
  // de cette union." when it is neither partner.
  const std::string& other_partner(std::string_view identifier) const;

  UnionFields fields() const;

  // Equality leaves gedcom_extra out.
  friend bool operator==(const Union& left, const Union& right) noexcept;

 private:
  std::string first_partner_identifier_;
  std::string second_partner_identifier_;
  std::string identifier_;
  UnionKind kind_;
  LifeEvent start_;
  LifeEvent end_;
  std::optional<UnionEndReason> end_reason_;
  Provenance provenance_;
  GedcomExtra gedcom_extra_;
};

struct PersonEventFields {
  std::string person_identifier;
  EventKind kind = EventKind::OTHER;
  std::optional<std::string> identifier{};  // none: a new identifier
  std::optional<std::string> title{};
  std::optional<PartialDate> date{};
  std::optional<PartialDate> end_date{};
  std::optional<std::string> place{};
  std::optional<std::string> description{};
  Provenance provenance = Provenance::USER;
  std::optional<std::string> source{};
  std::optional<std::string> gedcom_extra{};  // the event's own kept lines, one text
};

// The sort key of an undated event: after every dated one.
inline constexpr SortKey UNDATED_EVENT_SORT_KEY{10000, 0, 0};

// An optional event of a person's life, possibly a period (date to end_date).
class PersonEvent {
 public:
  // Steps, in order: identifier and person identifier ("Identifiant invalide :
  // ..."); title, place and description trimmed, none when empty; "Une période
  // doit avoir une date de début."; "La fin de l'événement ne peut pas précéder
  // son début.".
  explicit PersonEvent(PersonEventFields fields);

  const std::string& person_identifier() const noexcept { return person_identifier_; }
  EventKind kind() const noexcept { return kind_; }
  const std::string& identifier() const noexcept { return identifier_; }
  const std::optional<std::string>& title() const noexcept { return title_; }
  const std::optional<PartialDate>& date() const noexcept { return date_; }
  const std::optional<PartialDate>& end_date() const noexcept { return end_date_; }
  const std::optional<std::string>& place() const noexcept { return place_; }
  const std::optional<std::string>& description() const noexcept { return description_; }
  Provenance provenance() const noexcept { return provenance_; }
  const std::optional<std::string>& source() const noexcept { return source_; }
  const std::optional<std::string>& gedcom_extra() const noexcept { return gedcom_extra_; }

  // The date's sort key, or UNDATED_EVENT_SORT_KEY; sort with a stable sort.
  SortKey sort_key() const noexcept;

  PersonEventFields fields() const;

  friend bool operator==(const PersonEvent&, const PersonEvent&) = default;

 private:
  std::string person_identifier_;
  EventKind kind_;
  std::string identifier_;
  std::optional<std::string> title_;
  std::optional<PartialDate> date_;
  std::optional<PartialDate> end_date_;
  std::optional<std::string> place_;
  std::optional<std::string> description_;
  Provenance provenance_;
  std::optional<std::string> source_;
  std::optional<std::string> gedcom_extra_;
};

// A file attached to a person. Checks and changes nothing: whoever builds one
// answers for its values (the file store guards the file name).
class Document {
 public:
  Document(std::string identifier, std::string person_identifier, std::string title,
           std::string file_name, std::string media_type,
           std::optional<std::string> description = std::nullopt,
           std::optional<std::string> source_url = std::nullopt,
           Provenance provenance = Provenance::USER);

  const std::string& identifier() const noexcept { return identifier_; }
  const std::string& person_identifier() const noexcept { return person_identifier_; }
  const std::string& title() const noexcept { return title_; }
  const std::string& file_name() const noexcept { return file_name_; }
  const std::string& media_type() const noexcept { return media_type_; }
  const std::optional<std::string>& description() const noexcept { return description_; }
  const std::optional<std::string>& source_url() const noexcept { return source_url_; }
  Provenance provenance() const noexcept { return provenance_; }

  friend bool operator==(const Document&, const Document&) = default;

 private:
  std::string identifier_;
  std::string person_identifier_;
  std::string title_;
  std::string file_name_;
  std::string media_type_;
  std::optional<std::string> description_;
  std::optional<std::string> source_url_;
  Provenance provenance_;
};

// Short developer-facing forms, for test diagnostics and debugging.
std::ostream& operator<<(std::ostream& out, const LifeEvent& event);
std::ostream& operator<<(std::ostream& out, const BirthFromAge& birth_from_age);
std::ostream& operator<<(std::ostream& out, const Person& person);
std::ostream& operator<<(std::ostream& out, const ParentLink& link);
std::ostream& operator<<(std::ostream& out, const Union& union_record);
std::ostream& operator<<(std::ostream& out, const PersonEvent& event);
std::ostream& operator<<(std::ostream& out, const Document& document);

}  // namespace corvanthel::domain::models

// Hash values of the immutable records, consistent with their equality (the
// union's kept GEDCOM lines take no part). Person has none: it is mutable,
// key persons by identifier.
#define CORVANTHEL_DECLARE_HASH(Record)                                         \
  template <>                                                                   \
  struct std::hash<corvanthel::domain::models::Record> {                        \
    std::size_t operator()(const corvanthel::domain::models::Record& value) const noexcept; \
  };
CORVANTHEL_DECLARE_HASH(PartialDate)
CORVANTHEL_DECLARE_HASH(LifeEvent)
CORVANTHEL_DECLARE_HASH(BirthFromAge)
CORVANTHEL_DECLARE_HASH(ParentLink)
CORVANTHEL_DECLARE_HASH(Union)
CORVANTHEL_DECLARE_HASH(PersonEvent)
CORVANTHEL_DECLARE_HASH(Document)
#undef CORVANTHEL_DECLARE_HASH
