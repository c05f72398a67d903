// The conversion of one individual record (INDI) into a person and its
// optional events, with the lines it does not read kept for the export.
#include <string>

#include "corvanthel/importers/gedcom_import_steps.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::importers::gedcom_import::detail {

namespace {

// Builds a person in stages: names, birth and death, then the person itself, then its events, and
// last an age that may supply the birth. The order matters: an event needs the identifier of the
// finished person, and an age is tried once the events exist. AgeCandidate carries each stated age
// from its reading to that last step, with the position of its event. Unread lines are gathered
// along the way and attached at the end, since using an age removes its line from them.
struct AgeCandidate {
  std::string reference;
  std::optional<models::PartialDate> date;
  std::int64_t age;
  std::size_t event_index;  // for an event; unused for the death
};

models::Gender gender_of_sex(std::optional<std::string_view> value) {
  if (!value) return models::Gender::UNKNOWN;
  const std::string letter = support::to_upper(support::strip(*value));
  for (const SexGender& row : SEX_TO_GENDER)
    if (row.letter == letter) return row.gender;
  return models::Gender::UNKNOWN;
}

// The GIVN or SURN value that replaces a part of the NAME, when it holds more
// than white space.
void replace_with(std::string& part, std::optional<std::string_view> value) {
  if (!value) return;
  std::string collapsed = collapse(*value);
  if (!collapsed.empty()) part = std::move(collapsed);
}

}  // namespace

std::pair<models::Person, std::vector<models::PersonEvent>> IndividualConverter::convert(
    const GedcomNode& record) {
  const std::string_view xref = record.xref().value_or("");
  // The first line of each tag read by name, in one pass over the record.
  const GedcomNode* name_line = nullptr;
  const GedcomNode* sex_line = nullptr;
  const GedcomNode* birth_line = nullptr;
  const GedcomNode* death_line = nullptr;
  const GedcomNode* christening = nullptr;
  const GedcomNode* baptism = nullptr;
  const GedcomNode* burial = nullptr;
  for (const GedcomNode& child : record.children()) {
    const std::string_view tag = child.tag();
    // A slot takes the first line of its tag; a later one has another address and is not mistaken
    // for it below.
    const GedcomNode** slot = tag == "NAME"   ? &name_line
                              : tag == "SEX"  ? &sex_line
                              : tag == "BIRT" ? &birth_line
                              : tag == "DEAT" ? &death_line
                              : tag == "CHR"  ? &christening
                              : tag == "BAPM" ? &baptism
                              : tag == "BURI" ? &burial
                                              : nullptr;
    if (slot != nullptr && *slot == nullptr) *slot = &child;
  }
  gedcom::NameParts names = gedcom::parse_name(name_line ? name_line->value() : "");
  if (name_line != nullptr) {
    replace_with(names.first_names, name_line->value_of("GIVN"));
    replace_with(names.last_name, name_line->value_of("SURN"));
  }
  std::string label = names.first_names;
  label.append(" ").append(names.last_name).append(" (").append(xref).append(")");
  // Counted after GIVN and SURN were applied: a first name missing from NAME but given by GIVN is
  // not unknown.
  if (names.first_names == models::UNKNOWN_NAME) ++report_.unknown_first_names;
  if (names.last_name == models::UNKNOWN_NAME) ++report_.unknown_last_names;

  models::LifeEvent birth = event(birth_line, "naissance", label);
  if (birth_line == nullptr || birth.is_empty()) {
    // CHR is preferred to BAPM, and either is used when BIRT is absent or empty: with nothing but
    // a BAPM of 12 March 1850 at Lyon, the birth becomes before 12 March 1850 at Lyon.
    const GedcomNode* standing_in = christening != nullptr ? christening : baptism;
    if (standing_in != nullptr) birth = event_before(standing_in, "baptême", label);
  }
  // A DEAT or BURI line makes the person deceased even without a date or place.
  const bool deceased = death_line != nullptr || burial != nullptr;
  models::LifeEvent death = event(death_line, "décès", label);
  if (burial != nullptr && death.is_empty()) death = event_before(burial, "inhumation", label);
  // The date of death yields, not the birth, and its place stays. This comes before the counts
  // below, so a dropped date counts as missing.
  if (birth.date() && death.date() && models::is_certainly_before(*death.date(), *birth.date())) {
    report_.warn(label + " : décès antérieur à la naissance, date de décès ignorée");
    death = models::LifeEvent(std::nullopt, death.place());
  }
  if (deceased && !death.date()) ++report_.deceased_without_date;
  if (!birth.date() && !death.date()) ++report_.without_any_date;

  std::vector<std::string> professions;
  for (const GedcomNode& child : record.children()) {
    if (child.tag() != "OCCU") continue;
    // "laboureur, , meunier" gives two professions: blank pieces are dropped, and each OCCU line
    // adds to the same list.
    for (const std::string& piece : support::split(child.value(), ",")) {
      std::string trimmed = support::strip(piece);
      if (!trimmed.empty()) professions.push_back(std::move(trimmed));
    }
  }
  const GedcomNode* source_line = gedcom::simple_source(record);

  // Lines read, by identity; the rest is kept under the empty key.
  NodeList record_extras;
  for (const GedcomNode& child : record.children()) {
    // A second BIRT is not the line read above, so it fails the address tests and is kept unless
    // the tables list its tag.
    const bool read = &child == name_line || &child == sex_line || &child == birth_line ||
                      &child == death_line || &child == source_line || is_read_tag(child.tag()) ||
                      find_event_tag(child.tag()) != nullptr;
    if (read) continue;
    record_extras.push_back(&child);
    if (!contains_tag(KEPT_SILENTLY_TAGS, child.tag())) report_.kept.add(child.tag());
  }
  NodeList name_extras;
  if (name_line != nullptr)
    for (const GedcomNode& child : name_line->children())
      if (child.tag() != "GIVN" && child.tag() != "SURN") name_extras.push_back(&child);
  NodeList birth_extras = birth_line ? fact_leftovers(*birth_line) : NodeList();
  NodeList death_extras = death_line ? fact_leftovers(*death_line) : NodeList();
  std::optional<std::string> birth_marker;
  std::optional<std::string> death_marker;
  // Must run before the birth is moved into the fields. A marker is made when the line itself is
  // absent; for a death, being deceased is enough, so a burial at Lyon without a date gives
  // "|Lyon".
  if (birth_line == nullptr && birth.date()) birth_marker = birth_signature(birth);
  if (death_line == nullptr && deceased) death_marker = birth_signature(death);

  models::PersonFields fields;
  fields.first_name = std::move(names.first_names);
  fields.last_name = std::move(names.last_name);
  fields.gender = gender_of_sex(sex_line ? std::optional(sex_line->value()) : std::nullopt);
  fields.vital_status = deceased ? models::VitalStatus::DECEASED : models::VitalStatus::UNKNOWN;
  fields.birth = std::move(birth);
  fields.death = death;
  fields.professions = std::move(professions);
  if (source_line != nullptr) fields.source = support::strip(source_line->value());
  models::Person person(std::move(fields));

  std::vector<AgeCandidate> aged;
  // Placed first, so an age at death is tried before the ages of events, which follow in file
  // order.
  if (death_line != nullptr) {
    if (const auto age = gedcom::parse_age(death_line->value_of("AGE").value_or("")))
      aged.push_back({"death", person.death.date(), *age, 0});
  }
  std::vector<models::PersonEvent> events;
  std::vector<NodeList> event_extras;
  for (const GedcomNode& child : record.children()) {
    if (find_event_tag(child.tag()) == nullptr) continue;
    try {
      events.push_back(convert_event(child, person.identifier, label));
    } catch (const models::DomainError& error) {
      std::string message = label;
      message.append(", événement ").append(child.tag()).append(" ignoré : ").append(error.what());
      report_.warn(std::move(message));
      // A refused event skips both lists: events and event_extras must stay equal in length, as
      // event_index and the last loop use one index for both.
      continue;
    }
    event_extras.push_back(event_leftovers(child));
    if (const auto age = gedcom::parse_age(child.value_of("AGE").value_or("")))
      aged.push_back({"event:" + events.back().identifier(), events.back().date(), *age,
                      events.size() - 1});
  }
  // A birth date other than a CALCULATED one rules out every age stated in this record, and the
  // AGE lines are then left as they are.
  if (birth_open_to_age(person)) {
    for (const AgeCandidate& candidate : aged) {
      if (!candidate.date) continue;
      if (!apply_age(person, candidate.reference, candidate.date, candidate.age)) continue;
      ++report_.ages;
      // Just the fact whose age was used loses its AGE lines; unused ages stay with their facts.
      // The first age that yields a birth date ends the search, so a later one cannot overwrite
      // it.
      if (candidate.reference == "death") {
        death_extras = without_age_lines(death_extras);
      } else {
        event_extras[candidate.event_index] = without_age_lines(event_extras[candidate.event_index]);
      }
      break;
    }
  }

  // The empty key holds lines of the record itself, a tag the lines found below that fact; keys
  // starting with an underscore are markers, not GEDCOM text.
  models::GedcomExtra extra;
  if (!record_extras.empty()) extra.assign("", kept_text(record_extras));
  if (!name_extras.empty()) extra.assign("NAME", kept_text(name_extras));
  if (!birth_extras.empty()) extra.assign("BIRT", kept_text(birth_extras));
  if (!death_extras.empty()) extra.assign("DEAT", kept_text(death_extras));
  if (birth_marker) extra.assign("_birth", std::move(*birth_marker));
  if (death_marker) extra.assign("_death", std::move(*death_marker));
  person.gedcom_extra = std::move(extra);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (event_extras[i].empty()) continue;
    // An event is rebuilt to take its kept lines, since these were final only after the age
    // search.
    models::PersonEventFields event_fields = events[i].fields();
    event_fields.gedcom_extra = kept_text(event_extras[i]);
    events[i] = models::PersonEvent(std::move(event_fields));
  }
  return {std::move(person), std::move(events)};
}

}  // namespace corvanthel::importers::gedcom_import::detail
