/*
 * Builds the records of a family tree (persons, parent links, unions, events, partial dates) from
 * loose fields and enforces their rules. The constructors trim texts, check ranges and
 * identifiers, and throw DomainError on a contradiction, so a record that exists has passed its
 * checks. Dates are the shared base: each gives an earliest and a latest possible day, and the
 * order checks of persons, unions and events reject only what those bounds prove wrong. The
 * fields() methods turn a record back into constructor input, so a changed copy goes through the
 * same checks again. Text parsing of enumerations, printing and hash values complete the records.
 */
#include "corvanthel/domain/models.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>

#include "corvanthel/support/text.hpp"

namespace corvanthel::domain::models {

namespace {

// Capitals are refused, so an identifier has a single spelling and plain text comparison is enough
// to tell two of them apart.
bool is_lower_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Fills the buffer from the kernel's random source. An identifier must never
// come from a predictable generator, so when the source is unusable there is
// nothing sound to fall back on and the process stops.
void fill_random(unsigned char* buffer, std::size_t length) {
  // getrandom may give fewer bytes than asked, so the loop goes on from the first byte not yet
  // filled.
  std::size_t filled = 0;
  while (filled < length) {
    ssize_t got = ::getrandom(buffer + filled, length - filled, 0);
    if (got < 0) {
      // A signal interrupted the call before it gave any byte; that is no failure of the source,
      // so the call is simply repeated.
      if (errno == EINTR) continue;
      std::fputs("getrandom failed: no secure random source for identifiers\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
}

// Tries the members in turn and compares the text with what to_value gives for each, so the texts
// accepted are exactly those that the stream operators below write. Unknown text throws
// ValueError, not the DomainError of the record checks.
template <class Enum, std::size_t N>
Enum parse_member(std::string_view text, const std::array<Enum, N>& members,
                  const char* enumeration) {
  for (Enum member : members) {
    if (to_value(member) == text) return member;
  }
  throw support::ValueError(support::quoted_text(text) + " is not a valid " + enumeration);
}

// Absent, empty and blank-only texts all become nullopt, so later code has one form of "nothing"
// to test; "  Paris " becomes "Paris".
std::optional<std::string> normalised_text(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::string trimmed = support::strip(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The identifier given, checked, or a fresh one.
std::string checked_or_new_identifier(const std::optional<std::string>& identifier) {
  // An identifier that is given but malformed throws; it is never silently replaced by a fresh
  // one, which would cut the record off from those that refer to it.
  return identifier ? validate_identifier(*identifier) : generate_identifier();
}

}  // namespace

// ---------------------------------------------------------------------------
// Identifiers

bool matches_identifier_pattern(std::string_view text) noexcept {
  // The accepted form is 32 digits without hyphens, the form generate_identifier writes.
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!is_lower_hex_digit(c)) return false;
  }
  return true;
}

// Draws 16 random bytes, overwrites the six bits that mark a random UUID, and writes two digits
// per byte, which gives the 32 characters that matches_identifier_pattern demands. 122 bits stay
// random.
std::string generate_identifier() {
  std::array<unsigned char, 16> bytes{};
  fill_random(bytes.data(), bytes.size());
  // The low half of the byte is kept and the high half forced: 0xAB becomes 0x4B, so the 13th
  // character is always 4. Likewise below 0xFF becomes 0xBF, so the 17th character is 8, 9, a or
  // b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 10xx
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (unsigned char byte : bytes) {
    // High half first, so 0x4B is written "4b".
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

// Gives the identifier back as an owned string, so that constructors can check and store it in one
// assignment.
std::string validate_identifier(std::string_view identifier) {
  if (!matches_identifier_pattern(identifier)) {
    throw DomainError("Identifiant invalide : " + support::quoted_text(identifier));
  }
  return std::string(identifier);
}

// ---------------------------------------------------------------------------
// Enumerations

Gender parse_gender(std::string_view text) {
  // Here and in the parsers that follow, the last argument serves only to name the enumeration in
  // the error message.
  return parse_member(text, ALL_GENDERS, "Gender");
}
VitalStatus parse_vital_status(std::string_view text) {
  return parse_member(text, ALL_VITAL_STATUSES, "VitalStatus");
}
DateQualifier parse_date_qualifier(std::string_view text) {
  return parse_member(text, ALL_DATE_QUALIFIERS, "DateQualifier");
}
ParentLinkKind parse_parent_link_kind(std::string_view text) {
  return parse_member(text, ALL_PARENT_LINK_KINDS, "ParentLinkKind");
}
PersonSituation parse_person_situation(std::string_view text) {
  return parse_member(text, ALL_PERSON_SITUATIONS, "PersonSituation");
}
UnionKind parse_union_kind(std::string_view text) {
  return parse_member(text, ALL_UNION_KINDS, "UnionKind");
}
UnionEndReason parse_union_end_reason(std::string_view text) {
  return parse_member(text, ALL_UNION_END_REASONS, "UnionEndReason");
}
EventKind parse_event_kind(std::string_view text) {
  return parse_member(text, ALL_EVENT_KINDS, "EventKind");
}
Provenance parse_provenance(std::string_view text) {
  return parse_member(text, ALL_PROVENANCES, "Provenance");
}

// Writes a member as its to_value text, the same text the parser of that enumeration reads. The
// macro is undefined once the operators exist, so it does not leak further.
#define CORVANTHEL_WRITE_VALUE(Enum)                              \
  std::ostream& operator<<(std::ostream& out, Enum member) {      \
    return out << to_value(member);                               \
  }
CORVANTHEL_WRITE_VALUE(Gender)
CORVANTHEL_WRITE_VALUE(VitalStatus)
CORVANTHEL_WRITE_VALUE(DateQualifier)
CORVANTHEL_WRITE_VALUE(ParentLinkKind)
CORVANTHEL_WRITE_VALUE(PersonSituation)
CORVANTHEL_WRITE_VALUE(UnionKind)
CORVANTHEL_WRITE_VALUE(UnionEndReason)
CORVANTHEL_WRITE_VALUE(EventKind)
CORVANTHEL_WRITE_VALUE(Provenance)
#undef CORVANTHEL_WRITE_VALUE

bool matches_age_reference_pattern(std::string_view text) noexcept {
  // Three forms are accepted: "death" alone, or "union:" or "event:" followed directly by an
  // identifier. Only the form is checked; whether such a union or event exists is for the caller
  // to find out.
  if (text == "death") return true;
  constexpr std::string_view union_prefix = "union:";
  constexpr std::string_view event_prefix = "event:";
  if (text.starts_with(union_prefix)) {
    return matches_identifier_pattern(text.substr(union_prefix.size()));
  }
  if (text.starts_with(event_prefix)) {
    return matches_identifier_pattern(text.substr(event_prefix.size()));
  }
  return false;
}

// ---------------------------------------------------------------------------
// Partial dates

PartialDate::PartialDate(std::int64_t year, std::optional<std::int64_t> month,
                         std::optional<std::int64_t> day, DateQualifier qualifier,
                         std::optional<PartialDate> second)
    : qualifier_(qualifier) {
  // The parts.
  if (year < 1 || year > 9999) {
    throw DomainError("Année hors limites : " + std::to_string(year));
  }
  // The range was checked on the 64-bit value, so this narrowing cannot change it; the month and
  // the day follow the same order.
  year_ = static_cast<int>(year);
  if (!month) {
    if (day) throw DomainError("Un jour ne peut pas être donné sans mois.");
  } else {
    if (*month < 1 || *month > 12) {
      throw DomainError("Mois hors limites : " + std::to_string(*month));
    }
    month_ = static_cast<int>(*month);
    if (day) {
      // The length of the month depends on the year and month stored just above, so both must be
      // set before the day is checked. 31 April is refused here.
      if (*day < 1 || *day > days_in_month(year_, *month_)) {
        throw DomainError("Jour hors limites : " + std::to_string(*day));
      }
      day_ = static_cast<int>(*day);
    }
  }

  // The second date.
  if (TWO_DATE_QUALIFIERS.contains(qualifier)) {
    // Qualifiers that span two dates require the second one, and the others refuse it further
    // down, so second_ is set exactly when the qualifier calls for it.
    if (!second) {
      throw DomainError("Une date « entre » ou « ou » demande une seconde date.");
    }
    // The second date must be exact and have no second date of its own. Nesting therefore stops at
    // one level, which bounds the recursion in latest_day, comparison, printing and hashing.
    if (second->qualifier() != DateQualifier::EXACT || second->second() != nullptr) {
      throw DomainError("La seconde date d'un intervalle doit être une date simple.");
    }
    // Compares sort keys, where a missing part counts as 0. From 1900 to May 1900 passes, since
    // (1900, 0, 0) is below (1900, 5, 0); from May 1900 to 1900 is refused, as are two equal
    // dates.
    if (second->sort_key() <= sort_key()) {
      throw DomainError("La seconde date doit être postérieure à la première.");
    }
    // The second date is constant once stored, so copies of this date can share it.
    second_ = std::make_shared<const PartialDate>(std::move(*second));
  } else if (second) {
    throw DomainError("Seules les dates « entre » et « ou » ont une seconde date.");
  }
}

// Missing parts become 0, so 1900 sorts before January 1900. The qualifier and the second date
// play no part: two dates that differ only in them have equal keys without being equal.
SortKey PartialDate::sort_key() const noexcept {
  return {year_, month_.value_or(0), day_.value_or(0)};
}

// The first day the date can mean, with missing parts taken as 1: March 1900 gives 1 March 1900. A
// "before" date has no lower bound and a vague one has no bound at all, hence nullopt. A two-date
// range starts at its own parts, so the second date is not consulted.
std::optional<DayBound> PartialDate::earliest_day() const noexcept {
  if (qualifier_ == DateQualifier::BEFORE || VAGUE_QUALIFIERS.contains(qualifier_)) {
    return std::nullopt;
  }
  return DayBound{year_, month_.value_or(1), day_.value_or(1)};
}

// Mirror of earliest_day: an "after" date has no upper bound, and a range ends where its second
// date ends. A range from 1900 to 1905 gives 31 December 1905.
std::optional<DayBound> PartialDate::latest_day() const noexcept {
  if (qualifier_ == DateQualifier::AFTER || VAGUE_QUALIFIERS.contains(qualifier_)) {
    return std::nullopt;
  }
  if (second_) return second_->latest_day();
  // The month is settled first because the last day depends on it: April 1900 without a day ends
  // on the 30th.
  int month = month_.value_or(12);
  return DayBound{year_, month, day_.value_or(days_in_month(year_, month))};
}

// The second dates are compared by value, not by pointer, so two ranges built separately can be
// equal.
bool operator==(const PartialDate& left, const PartialDate& right) noexcept {
  if (left.year_ != right.year_ || left.month_ != right.month_ || left.day_ != right.day_ ||
      left.qualifier_ != right.qualifier_) {
    return false;
  }
  // When at least one second date is missing, the dates are equal only if both are; past this line
  // both pointers may be dereferenced.
  if (!left.second_ || !right.second_) return !left.second_ && !right.second_;
  return *left.second_ == *right.second_;
}

// Parts are written without leading zeros and missing ones are left out, so 3 May 1900 starts as
// "PartialDate(1900-5-3".
std::ostream& operator<<(std::ostream& out, const PartialDate& date) {
  out << "PartialDate(" << date.year();
  if (date.month()) out << '-' << *date.month();
  if (date.day()) out << '-' << *date.day();
  out << ", " << date.qualifier();
  if (date.second() != nullptr) out << ", " << *date.second();
  return out << ')';
}

// True only when the last possible day of the first date comes before the first possible day of
// the second. For 1900 and June 1900 the answer is false, as 31 December is not before 1 June.
// False also covers a missing bound, so it never means that the order is the other way round.
bool is_certainly_before(const PartialDate& first, const PartialDate& second) noexcept {
  std::optional<DayBound> last = first.latest_day();
  std::optional<DayBound> earliest = second.earliest_day();
  if (!last || !earliest) return false;
  return *last < *earliest;
}

// ---------------------------------------------------------------------------
// Life events and ages at an event

LifeEvent::LifeEvent(std::optional<PartialDate> date, std::optional<std::string> place,
                     std::optional<std::string> source)
    : date_(std::move(date)), place_(std::move(place)), source_(std::move(source)) {}

// Empty texts count as absent, but a source alone is enough to make the event non-empty. Person
// relies on this to decide whether a death is recorded.
bool LifeEvent::is_empty() const noexcept {
  return !date_ && (!place_ || place_->empty()) && (!source_ || source_->empty());
}

BirthFromAge::BirthFromAge(std::int64_t age, std::string reference) {
  if (age < 0 || age > MAXIMUM_AGE) {
    throw DomainError("Âge hors limites : " + std::to_string(age) + " (de 0 à " +
                      std::to_string(MAXIMUM_AGE) + " ans).");
  }
  // The reference is checked before anything is moved from it, because the message needs its text.
  if (!matches_age_reference_pattern(reference)) {
    throw DomainError("Événement de référence de l'âge invalide : " + reference);
  }
  age_ = static_cast<int>(age);
  reference_ = std::move(reference);
}

// Subtracts the age from the reference year only: age 32 in 1850 gives 1818, without month or day
// and marked as calculated.
std::optional<PartialDate> BirthFromAge::birth_date(
    const std::optional<PartialDate>& reference_date) const {
  if (!reference_date) return std::nullopt;
  int year = reference_date->year() - age_;
  // A high age at an early date can fall below year 1, which the PartialDate constructor would
  // reject with an exception; here it just means that no birth date can be given.
  if (year < 1) return std::nullopt;
  return PartialDate(year, std::nullopt, std::nullopt, DateQualifier::CALCULATED);
}

// ---------------------------------------------------------------------------
// Persons

PersonSituation SituationValue::resolve() const {
  // The value holds either a member, returned as it is, or a text, parsed only now, so an unknown
  // text throws from here and not when the value was made.
  if (const auto* member = std::get_if<PersonSituation>(&value_)) return *member;
  return parse_person_situation(std::get<std::string>(value_));
}

// Moves over the fields that need no check, then trims, checks and completes the rest in the body.
// Any exception leaves no person behind.
Person::Person(PersonFields fields)
    : gender(fields.gender),
      vital_status(fields.vital_status),
      birth(std::move(fields.birth)),
      death(std::move(fields.death)),
      photo_file_name(std::move(fields.photo_file_name)),
      birth_from_age(std::move(fields.birth_from_age)),
      provenance(fields.provenance),
      source(std::move(fields.source)),
      gedcom_extra(std::move(fields.gedcom_extra)) {
  identifier = checked_or_new_identifier(fields.identifier);

  for (const SituationValue& situation : fields.situations) {
    // Resolved before insertion, so a situation given once as a member and once as text is kept
    // once.
    situations.insert(situation.resolve());
  }

  // Trimmed before the test for emptiness, so a name made of blanks is refused like a missing one.
  first_name = support::strip(fields.first_name);
  last_name = support::strip(fields.last_name);
  if (first_name.empty() || last_name.empty()) {
    throw DomainError("Le nom et le prénom sont obligatoires.");
  }

  professions.reserve(fields.professions.size());
  for (const std::string& profession : fields.professions) {
    std::string trimmed = support::strip(profession);
    // Blank professions are dropped without an error; the others keep their order.
    if (!trimmed.empty()) professions.push_back(std::move(trimmed));
  }

  // Any recorded detail of a death contradicts a living person and turns every other status into
  // deceased. The reverse is not inferred: a deceased person may have no detail of the death.
  if (!death.is_empty()) {
    if (vital_status == VitalStatus::LIVING) {
      throw DomainError("Une personne vivante ne peut pas avoir de décès renseigné.");
    }
    vital_status = VitalStatus::DECEASED;
  }

  // Only a certain contradiction is refused: born in 1900 and died in 1900 passes, born in 1901
  // and died in 1900 does not.
  if (birth.date() && death.date() && is_certainly_before(*death.date(), *birth.date())) {
    throw DomainError("Le décès ne peut pas précéder la naissance.");
  }
}

// Delegates to the main constructor, so the same trimming and checks apply.
Person::Person(std::string first_name, std::string last_name)
    : Person(PersonFields{.first_name = std::move(first_name), .last_name = std::move(last_name)}) {}

// The gendered word for an unknown person replaces the names only when both are unknown. If just
// one is, the two are shown as stored, placeholder included.
std::string Person::display_name() const {
  if (first_name == UNKNOWN_NAME && last_name == UNKNOWN_NAME) {
    switch (gender) {
      case Gender::MALE: return "Inconnu";
      case Gender::FEMALE: return "Inconnue";
      case Gender::UNKNOWN: return "Inconnu(e)";
    }
  }
  return first_name + " " + last_name;
}

// Copies the person back into constructor input, identifier included, so a person rebuilt from it
// remains the same record.
PersonFields Person::fields() const {
  PersonFields result{
      .first_name = first_name,
      .last_name = last_name,
      .identifier = identifier,
      .gender = gender,
      .vital_status = vital_status,
      .birth = birth,
      .death = death,
      .professions = professions,
      .photo_file_name = photo_file_name,
      .situations = {},
      .birth_from_age = birth_from_age,
      .provenance = provenance,
      .source = source,
      .gedcom_extra = gedcom_extra,
  };
  // The set holds resolved members while the fields hold SituationValue, so the elements are
  // converted one by one.
  result.situations.assign(situations.begin(), situations.end());
  return result;
}

// ---------------------------------------------------------------------------
// Parent links, unions, person events, documents

ParentLink::ParentLink(std::string parent_identifier, std::string child_identifier,
                       ParentLinkKind kind, Provenance provenance)
    : kind_(kind), provenance_(provenance) {
  parent_identifier_ = validate_identifier(parent_identifier);
  child_identifier_ = validate_identifier(child_identifier);
  // Both sides are validated by now and have a single spelling, so comparing the texts is enough.
  if (parent_identifier_ == child_identifier_) {
    throw DomainError("Une personne ne peut pas être son propre parent.");
  }
}

// The partners keep the order in which they were given, which matters to equality and to the hash.
Union::Union(UnionFields fields)
    : kind_(fields.kind),
      start_(std::move(fields.start)),
      end_(std::move(fields.end)),
      end_reason_(fields.end_reason),
      provenance_(fields.provenance),
      gedcom_extra_(std::move(fields.gedcom_extra)) {
  identifier_ = checked_or_new_identifier(fields.identifier);
  first_partner_identifier_ = validate_identifier(fields.first_partner_identifier);
  second_partner_identifier_ = validate_identifier(fields.second_partner_identifier);
  if (first_partner_identifier_ == second_partner_identifier_) {
    throw DomainError("Une union relie deux personnes distinctes.");
  }
  // As for a person's dates, only a certain reversal is refused; a missing date or bound lets the
  // union pass.
  if (start_.date() && end_.date() && is_certainly_before(*end_.date(), *start_.date())) {
    throw DomainError("La fin de l'union ne peut pas précéder son début.");
  }
}

// Only the reason counts: an end date without a reason, or with another reason than these two,
// does not make the union ended.
bool Union::is_ended() const noexcept {
  return end_reason_ == UnionEndReason::DIVORCE || end_reason_ == UnionEndReason::SEPARATION;
}

// The reference returned points into this union and lives only as long as it does. An identifier
// that is neither partner throws.
const std::string& Union::other_partner(std::string_view identifier) const {
  if (identifier == first_partner_identifier_) return second_partner_identifier_;
  if (identifier == second_partner_identifier_) return first_partner_identifier_;
  throw DomainError(std::string(identifier) + " ne fait pas partie de cette union.");
}

UnionFields Union::fields() const {
  return UnionFields{
      .first_partner_identifier = first_partner_identifier_,
      .second_partner_identifier = second_partner_identifier_,
      .identifier = identifier_,
      .kind = kind_,
      .start = start_,
      .end = end_,
      .end_reason = end_reason_,
      .provenance = provenance_,
      .gedcom_extra = gedcom_extra_,
  };
}

// The order of the partners counts, so the same couple given the other way round is not equal.
// gedcom_extra is left out, so unions that differ only there are equal.
bool operator==(const Union& left, const Union& right) noexcept {
  return left.first_partner_identifier_ == right.first_partner_identifier_ &&
         left.second_partner_identifier_ == right.second_partner_identifier_ &&
         left.identifier_ == right.identifier_ && left.kind_ == right.kind_ &&
         left.start_ == right.start_ && left.end_ == right.end_ &&
         left.end_reason_ == right.end_reason_ && left.provenance_ == right.provenance_;
}

PersonEvent::PersonEvent(PersonEventFields fields)
    : kind_(fields.kind),
      date_(std::move(fields.date)),
      end_date_(std::move(fields.end_date)),
      provenance_(fields.provenance),
      source_(std::move(fields.source)),
      gedcom_extra_(std::move(fields.gedcom_extra)) {
  identifier_ = checked_or_new_identifier(fields.identifier);
  person_identifier_ = validate_identifier(fields.person_identifier);
  // Title, place and description go through normalised_text, so a blank one is stored as absent;
  // the source is kept as given.
  title_ = normalised_text(fields.title);
  place_ = normalised_text(fields.place);
  description_ = normalised_text(fields.description);
  // Checked before the order of the dates, since an end without a start leaves nothing to compare.
  if (end_date_ && !date_) {
    throw DomainError("Une période doit avoir une date de début.");
  }
  if (date_ && end_date_ && is_certainly_before(*end_date_, *date_)) {
    throw DomainError("La fin de l'événement ne peut pas précéder son début.");
  }
}

// Undated events all share one fixed key, so a sort on this key keeps them together.
SortKey PersonEvent::sort_key() const noexcept {
  return date_ ? date_->sort_key() : UNDATED_EVENT_SORT_KEY;
}

PersonEventFields PersonEvent::fields() const {
  return PersonEventFields{
      .person_identifier = person_identifier_,
      .kind = kind_,
      .identifier = identifier_,
      .title = title_,
      .date = date_,
      .end_date = end_date_,
      .place = place_,
      .description = description_,
      .provenance = provenance_,
      .source = source_,
      .gedcom_extra = gedcom_extra_,
  };
}

Document::Document(std::string identifier, std::string person_identifier, std::string title,
                   std::string file_name, std::string media_type,
                   std::optional<std::string> description,
                   std::optional<std::string> source_url, Provenance provenance)
    : identifier_(std::move(identifier)),
      person_identifier_(std::move(person_identifier)),
      title_(std::move(title)),
      file_name_(std::move(file_name)),
      media_type_(std::move(media_type)),
      description_(std::move(description)),
      source_url_(std::move(source_url)),
      provenance_(provenance) {}

// ---------------------------------------------------------------------------
// Developer-facing forms

namespace {
// Absence is written as "none", which keeps it distinct from an empty text, written as nothing.
template <class T>
void write_optional(std::ostream& out, const std::optional<T>& value) {
  if (value) {
    out << *value;
  } else {
    out << "none";
  }
}
}  // namespace

std::ostream& operator<<(std::ostream& out, const LifeEvent& event) {
  out << "LifeEvent(";
  write_optional(out, event.date());
  out << ", ";
  write_optional(out, event.place());
  out << ", ";
  write_optional(out, event.source());
  return out << ')';
}

std::ostream& operator<<(std::ostream& out, const BirthFromAge& birth_from_age) {
  return out << "BirthFromAge(" << birth_from_age.age() << ", " << birth_from_age.reference()
             << ')';
}

// Professions, situations, the photo, the source and some other fields are not written, so two
// persons that print alike may still differ.
std::ostream& operator<<(std::ostream& out, const Person& person) {
  out << "Person(" << person.first_name << " / " << person.last_name << ", "
      << person.identifier << ", " << person.gender << ", " << person.vital_status
      << ", birth " << person.birth << ", death " << person.death << ", " << person.provenance;
  return out << ')';
}

std::ostream& operator<<(std::ostream& out, const ParentLink& link) {
  return out << "ParentLink(" << link.parent_identifier() << " -> " << link.child_identifier()
             << ", " << link.kind() << ", " << link.provenance() << ')';
}

std::ostream& operator<<(std::ostream& out, const Union& union_record) {
  out << "Union(" << union_record.identifier() << ", " << union_record.first_partner_identifier()
      << " + " << union_record.second_partner_identifier() << ", " << union_record.kind()
      << ", start " << union_record.start() << ", end " << union_record.end() << ", ";
  write_optional(out, union_record.end_reason());
  return out << ", " << union_record.provenance() << ')';
}

std::ostream& operator<<(std::ostream& out, const PersonEvent& event) {
  out << "PersonEvent(" << event.identifier() << " of " << event.person_identifier() << ", "
      << event.kind() << ", ";
  write_optional(out, event.title());
  out << ", ";
  write_optional(out, event.date());
  out << " to ";
  write_optional(out, event.end_date());
  return out << ", " << event.provenance() << ')';
}

std::ostream& operator<<(std::ostream& out, const Document& document) {
  return out << "Document(" << document.identifier() << " of " << document.person_identifier()
             << ", " << document.title() << ", " << document.file_name() << ", "
             << document.media_type() << ", " << document.provenance() << ')';
}

}  // namespace corvanthel::domain::models

// ---------------------------------------------------------------------------
// Hash values

namespace {

using namespace corvanthel::domain::models;

// Folds the hashes of several fields into one, in the order of the add calls. The values build on
// std::hash, which promises nothing across programs or libraries, so they suit tables in memory
// and not storage.
class HashMixer {
 public:
  template <class T>
  HashMixer& add(const T& value) {
    mix(std::hash<T>{}(value));
    return *this;
  }
  // Chosen over the general overload for optional fields. A mark goes in before the value, or
  // alone when there is none, so an absent field still takes its place: absent then "a" feeds 0,
  // 1, hash, while "a" then absent feeds 1, hash, 0.
  template <class T>
  HashMixer& add(const std::optional<T>& value) {
    if (value) {
      mix(1);
      add(*value);
    } else {
      mix(0);
    }
    return *this;
  }
  std::size_t value() const noexcept { return state_; }

 private:
  void mix(std::size_t part) noexcept {
    // The shifted copies of the state make each result depend on the parts before it, so swapping
    // two fields normally changes the hash.
    state_ ^= part + 0x9e3779b97f4a7c15ULL + (state_ << 6) + (state_ >> 2);
  }
  std::size_t state_ = 0;
};

}  // namespace

// Reads the same parts as the equality of dates, with the second date hashed by value, so equal
// dates built separately hash alike.
std::size_t std::hash<PartialDate>::operator()(const PartialDate& date) const noexcept {
  HashMixer mixer;
  mixer.add(date.year()).add(date.month()).add(date.day()).add(date.qualifier());
  if (date.second() != nullptr) mixer.add(*date.second());
  return mixer.value();
}

// An absent place and an empty one are fed differently here, although is_empty treats them alike.
std::size_t std::hash<LifeEvent>::operator()(const LifeEvent& event) const noexcept {
  return HashMixer().add(event.date()).add(event.place()).add(event.source()).value();
}

std::size_t std::hash<BirthFromAge>::operator()(const BirthFromAge& value) const noexcept {
  return HashMixer().add(value.age()).add(value.reference()).value();
}

// Parent and child go in separately and in order, so a link and its reverse normally differ.
std::size_t std::hash<ParentLink>::operator()(const ParentLink& link) const noexcept {
  return HashMixer()
      .add(link.parent_identifier())
      .add(link.child_identifier())
      .add(link.kind())
      .add(link.provenance())
      .value();
}

// Leaves out gedcom_extra because the equality of unions does. Adding a field here alone would let
// equal unions hash apart and be missed in hash tables.
std::size_t std::hash<Union>::operator()(const Union& u) const noexcept {
  return HashMixer()
      .add(u.first_partner_identifier())
      .add(u.second_partner_identifier())
      .add(u.identifier())
      .add(u.kind())
      .add(u.start())
      .add(u.end())
      .add(u.end_reason())
      .add(u.provenance())
      .value();
}

// Every field added here must also count in the equality of events, or two equal events could get
// different hashes.
std::size_t std::hash<PersonEvent>::operator()(const PersonEvent& event) const noexcept {
  return HashMixer()
      .add(event.person_identifier())
      .add(event.kind())
      .add(event.identifier())
      .add(event.title())
      .add(event.date())
      .add(event.end_date())
      .add(event.place())
      .add(event.description())
      .add(event.provenance())
      .add(event.source())
      .add(event.gedcom_extra())
      .value();
}

std::size_t std::hash<Document>::operator()(const Document& document) const noexcept {
  return HashMixer()
      .add(document.identifier())
      .add(document.person_identifier())
      .add(document.title())
      .add(document.file_name())
      .add(document.media_type())
      .add(document.description())
      .add(document.source_url())
      .add(document.provenance())
      .value();
}
