#include "corvanthel/domain/completeness.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <tuple>

#include "corvanthel/support/local_date.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::domain::completeness {

namespace {

using models::DateQualifier;
using models::Gender;
using models::PartialDate;
using models::Person;
using models::PersonEvent;
using models::Union;

constexpr std::string_view IDENTITY = CATEGORIES[0];
constexpr std::string_view DATES = CATEGORIES[1];
constexpr std::string_view PARENTS = CATEGORIES[2];
constexpr std::string_view PRECISION = CATEGORIES[3];
constexpr std::string_view PLACES = CATEGORIES[4];
constexpr std::string_view UNIONS = CATEGORIES[5];
constexpr std::string_view DETAILS = CATEGORIES[6];
constexpr std::string_view SOURCES = CATEGORIES[7];

constexpr std::string_view APPROXIMATE = "approximate";

// None or the empty text: absent. A blank text counts as present.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

std::optional<std::string_view> qualifier_words(DateQualifier qualifier) {
  for (const auto& [member, words] : QUALIFIER_WORDS) {
    if (member == qualifier) return words;
  }
  return std::nullopt;
}

std::string two_digits(int number) {
  std::string text = std::to_string(number);
  if (text.size() < 2) text.insert(0, 2 - text.size(), '0');
  return text;
}

int year_of(std::chrono::year_month_day day) { return static_cast<int>(day.year()); }

}  // namespace

std::ostream& operator<<(std::ostream& out, const Gap& gap) {
  return out << "Gap(" << gap.category() << ", " << gap.code() << ", " << support::python_repr(gap.label())
             << ")";
}

namespace detail {

Names::Names(std::span<const Person* const> persons) {
  persons_.reserve(persons.size());
  for (const Person* person : persons) persons_.insert_or_assign(person->identifier, person);
}

std::optional<std::string> Names::get(std::string_view identifier) const {
  auto found = persons_.find(identifier);
  if (found == persons_.end()) return std::nullopt;
  const Person& person = *found->second;
  return support::strip(person.first_name + " " + person.last_name);
}

bool unknown(std::string_view name) noexcept {
  for (char c : name) {
    if (c != '?' && c != ' ') return false;
  }
  return true;
}

std::optional<std::pair<std::string_view, std::string>> imprecision(const PartialDate& date) {
  const std::string year = std::to_string(date.year());
  if (std::optional<std::string_view> words = qualifier_words(date.qualifier())) {
    if (date.second() != nullptr) return std::pair{APPROXIMATE, std::string(*words)};
    return std::pair{APPROXIMATE, std::string(*words) + " " + year};
  }
  if (!date.month()) return std::pair{std::string_view("year_only"), "année seule (" + year + ")"};
  if (!date.day()) {
    return std::pair{std::string_view("month_only"), "jour inconnu (" + two_digits(*date.month()) + "/" + year + ")"};
  }
  return std::nullopt;
}

bool is_dead(const Person& person, std::chrono::year_month_day today) noexcept {
  if (person.vital_status == models::VitalStatus::DECEASED) return true;
  if (person.death.date() || present(person.death.place())) return true;
  if (person.vital_status == models::VitalStatus::LIVING) return false;
  if (!person.birth.date()) return false;
  return year_of(today) - person.birth.date()->year() > CERTAIN_DEATH_AGE;
}

std::vector<Gap> person_gaps(const Person& person, const graph::FamilyGraph& graph, const Names& names,
                             std::span<const PersonEvent> events, std::chrono::year_month_day today) {
  std::vector<Gap> gaps;
  auto add = [&gaps](std::string_view category, std::string_view code, std::string label) {
    gaps.emplace_back(std::string(category), std::string(code), std::move(label));
  };
  const std::optional<PartialDate>& birth = person.birth.date();
  const std::optional<PartialDate>& death = person.death.date();

  // 1. Identity.
  if (unknown(person.last_name)) add(IDENTITY, "last_name", "Nom inconnu");
  if (unknown(person.first_name)) add(IDENTITY, "first_name", "Prénom inconnu");
  if (person.gender == Gender::UNKNOWN) add(IDENTITY, "gender", "Sexe inconnu");

  // 2. Dates.
  const bool dead = is_dead(person, today);
  if (!birth) add(DATES, "birth_date", "Date de naissance inconnue");
  if (dead && !death) add(DATES, "death_date", "Date de décès inconnue");

  // 3. Parents: one known, the other missing. Read by number so that nothing
  // is ever added to the shared graph.
  const graph::PersonNumber number = graph.number_of(person.identifier);
  if (number != graph::NO_PERSON) {
    std::vector<graph::PersonNumber> parents;
    graph.parent_numbers(number, true, parents);
    if (parents.size() == 1) {
      switch (graph.genders.get(parents.front()).value_or(Gender::UNKNOWN)) {
        case Gender::MALE: add(PARENTS, "second_parent", "Mère inconnue"); break;
        case Gender::FEMALE: add(PARENTS, "second_parent", "Père inconnu"); break;
        case Gender::UNKNOWN: add(PARENTS, "second_parent", "Second parent inconnu"); break;
      }
    }
  }

  // 4. Precision: approximate dates first, then incomplete ones, each group
  // birth before death.
  struct Imprecise {
    std::string_view event;  // "birth" or "death"
    std::string_view label;
    std::pair<std::string_view, std::string> found;
  };
  std::vector<Imprecise> imprecise;
  if (birth) {
    if (auto found = imprecision(*birth)) imprecise.push_back({"birth", "Naissance", std::move(*found)});
  }
  if (death) {
    if (auto found = imprecision(*death)) imprecise.push_back({"death", "Décès", std::move(*found)});
  }
  for (bool approximate : {true, false}) {
    for (Imprecise& item : imprecise) {
      if ((item.found.first == APPROXIMATE) != approximate) continue;
      add(PRECISION, std::string(item.event) + "_" + std::string(item.found.first),
          std::string(item.label) + " imprécise : " + item.found.second);
    }
  }

  // 5. Places.
  if (!present(person.birth.place())) add(PLACES, "birth_place", "Lieu de naissance inconnu");
  if (dead && !present(person.death.place())) add(PLACES, "death_place", "Lieu de décès inconnu");

  // 6. Unions, in the graph's order, each naming its partner.
  for (const Union& union_record : graph.unions.list(person.identifier)) {
    const std::string partner = names.get(union_record.other_partner(person.identifier)).value_or("?");
    const std::optional<PartialDate>& start = union_record.start().date();
    if (!start) {
      add(UNIONS, "union_date", "Union avec " + partner + " : date inconnue");
    } else if (auto found = imprecision(*start)) {
      add(UNIONS, "union_" + std::string(found->first),
          "Union avec " + partner + " : date imprécise, " + found->second);
    }
    if (!present(union_record.start().place())) add(UNIONS, "union_place", "Union avec " + partner + " : lieu inconnu");
  }

  // 7. Details, asked of adults only; a person without a birth date counts
  // as one.
  bool adult = true;
  if (birth) {
    const int end_year = death ? death->year() : year_of(today);
    adult = end_year - birth->year() >= ADULT_AGE;
  }
  if (adult) {
    if (person.professions.empty()) add(DETAILS, "profession", "Profession inconnue");
    const bool resided = std::any_of(events.begin(), events.end(), [](const PersonEvent& event) {
      return event.kind() == models::EventKind::RESIDENCE;
    });
    if (!resided) add(DETAILS, "residence", "Aucune résidence connue");
  }

  // 8. Sources of a birth or death that is recorded at all.
  const bool own_source = present(person.source);
  if ((birth || present(person.birth.place())) && !present(person.birth.source()) && !own_source) {
    add(SOURCES, "birth_source", "Naissance sans source");
  }
  if ((death || present(person.death.place())) && !present(person.death.source()) && !own_source) {
    add(SOURCES, "death_source", "Décès sans source");
  }
  return gaps;
}

}  // namespace detail

namespace {

std::size_t category_rank(std::string_view category) {
  for (std::size_t i = 0; i < CATEGORIES.size(); ++i) {
    if (CATEGORIES[i] == category) return i;
  }
  return CATEGORIES.size();
}

// Computed once per entry before the sort. The names are lowered with the
// full Unicode mapping (nearly all are ASCII, which to_lower does without ICU).
struct SortKey {
  std::array<int, CATEGORIES.size()> counts{};  // minus the number of gaps of each category
  std::string last_name;
  std::string first_name;
  std::uint32_t index = 0;
};

}  // namespace

std::vector<PersonGaps> find_gaps(std::span<const Person* const> persons, const graph::FamilyGraph& graph,
                                  const EventsByPerson& events, std::optional<std::chrono::year_month_day> today) {
  const std::chrono::year_month_day now = today ? *today : support::local_today();
  const detail::Names names(persons);

  std::vector<PersonGaps> found;
  for (const Person* person : persons) {
    const std::vector<PersonEvent>* own_events = events.get(person->identifier);
    std::vector<Gap> gaps = detail::person_gaps(
        *person, graph, names,
        own_events ? std::span<const PersonEvent>(*own_events) : std::span<const PersonEvent>(), now);
    if (!gaps.empty()) found.push_back(PersonGaps{person, std::move(gaps)});
  }

  std::vector<SortKey> keys(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    SortKey& key = keys[i];
    for (const Gap& gap : found[i].gaps) {
      const std::size_t rank = category_rank(gap.category());
      if (rank < key.counts.size()) --key.counts[rank];
    }
    key.last_name = support::to_lower(found[i].person->last_name);
    key.first_name = support::to_lower(found[i].person->first_name);
    key.index = static_cast<std::uint32_t>(i);
  }
  // std::string compares bytes as unsigned char: code-point order for UTF-8.
  std::stable_sort(keys.begin(), keys.end(), [](const SortKey& left, const SortKey& right) {
    return std::tie(left.counts, left.last_name, left.first_name) <
           std::tie(right.counts, right.last_name, right.first_name);
  });
  std::vector<PersonGaps> result;
  result.reserve(found.size());
  for (const SortKey& key : keys) result.push_back(std::move(found[key.index]));
  return result;
}

std::vector<PersonGaps> find_gaps(std::span<const Person> persons, const graph::FamilyGraph& graph,
                                  const EventsByPerson& events, std::optional<std::chrono::year_month_day> today) {
  std::vector<const Person*> pointers;
  pointers.reserve(persons.size());
  for (const Person& person : persons) pointers.push_back(&person);
  return find_gaps(std::span<const Person* const>(pointers), graph, events, today);
}

}  // namespace corvanthel::domain::completeness
