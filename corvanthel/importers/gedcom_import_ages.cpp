// Births calculated from an age stated at a death, an event or a union.
#include "corvanthel/importers/gedcom_import_steps.hpp"

namespace corvanthel::importers::gedcom_import::detail {

// Replaces a missing or CALCULATED birth date by one worked out from a stated age; callers ask
// birth_open_to_age first, because apply_age overwrites the birth without testing it.
bool birth_open_to_age(const models::Person& person) {
  const auto& date = person.birth.date();
  return !date || date->qualifier() == models::DateQualifier::CALCULATED;
}

bool apply_age(models::Person& person, const std::string& reference,
               const std::optional<models::PartialDate>& reference_date, std::int64_t age) {
  std::optional<models::BirthFromAge> rule;
  try {
    rule.emplace(age, reference);
  } catch (const models::DomainError&) {
    return false;
  }
  std::optional<models::PartialDate> birth_date = rule->birth_date(reference_date);
  if (!birth_date) return false;
  // The place survives, and the rule stays beside the date so that its reference still tells which
  // fact the birth came from.
  person.birth = models::LifeEvent(std::move(birth_date), person.birth.place());
  person.birth_from_age = std::move(rule);
  return true;
}

}  // namespace corvanthel::importers::gedcom_import::detail
