#include "corvanthel/domain/completeness.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <ostream>
#include <tuple>

#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/local_date.hpp"
#include "corvanthel/support/parallel.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::domain::completeness {

// Builds the gaps of the rules from positions known at compile time.
struct GapMaker {
  static Gap make(std::uint8_t category, std::uint8_t code, std::string label) {
    return Gap(Gap::Known{}, category, code, std::move(label));
  }
  // `label` must be a text of static storage (a literal).
  static Gap make_fixed(std::uint8_t category, std::uint8_t code, std::string_view label) {
    return Gap(Gap::Known{}, category, code, label);
  }
};

namespace {

using models::DateQualifier;
using models::Gender;
using models::PartialDate;
using models::Person;
using models::PersonEvent;
using models::Union;

template <std::size_t N>
constexpr std::uint8_t position_in(const std::array<std::string_view, N>& table, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<std::uint8_t>(i);
  }
  throw "not in the table";  // only ever evaluated at compile time
}

template <std::size_t N>
std::optional<std::uint8_t> find_in(const std::array<std::string_view, N>& table, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

consteval std::uint8_t category(std::string_view name) { return position_in(CATEGORIES, name); }
consteval std::uint8_t code(std::string_view name) { return position_in(CODES, name); }

constexpr std::uint8_t IDENTITY = category("identity");
constexpr std::uint8_t DATES = category("dates");
constexpr std::uint8_t PARENTS = category("parents");
constexpr std::uint8_t PRECISION = category("precision");
constexpr std::uint8_t PLACES = category("places");
constexpr std::uint8_t UNIONS = category("unions");
constexpr std::uint8_t DETAILS = category("details");
constexpr std::uint8_t SOURCES = category("sources");

constexpr std::string_view APPROXIMATE = "approximate";
constexpr std::string_view YEAR_ONLY = "year_only";
constexpr std::string_view MONTH_ONLY = "month_only";

// The code of an imprecise birth, death or union start by its suffix.
struct ImpreciseCodes {
  std::uint8_t approximate;
  std::uint8_t year_only;
  std::uint8_t month_only;

  std::uint8_t of(std::string_view suffix) const {
    if (suffix == APPROXIMATE) return approximate;
    return suffix == YEAR_ONLY ? year_only : month_only;
  }
};
constexpr ImpreciseCodes BIRTH_CODES{code("birth_approximate"), code("birth_year_only"), code("birth_month_only")};
constexpr ImpreciseCodes DEATH_CODES{code("death_approximate"), code("death_year_only"), code("death_month_only")};
constexpr ImpreciseCodes UNION_CODES{code("union_approximate"), code("union_year_only"), code("union_month_only")};

// No text or the empty text: absent. A blank text counts as present.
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

std::string name_text(const Person& person) {
  std::string text;
  text.reserve(person.first_name.size() + 1 + person.last_name.size());
  text.append(person.first_name).push_back(' ');
  text.append(person.last_name);
  return support::strip(text);
}

}  // namespace

Gap::Gap(std::string_view category_name, std::string_view code_name, std::string label)
    : category_(0), code_(0), label_(std::move(label)) {
  const std::optional<std::uint8_t> category_position = find_in(CATEGORIES, category_name);
  if (!category_position) {
    throw support::ValueError(support::quoted_text(category_name) + " is not a category of gaps");
  }
  const std::optional<std::uint8_t> code_position = find_in(CODES, code_name);
  if (!code_position) throw support::ValueError(support::quoted_text(code_name) + " is not a code of gaps");
  category_ = *category_position;
  code_ = *code_position;
}

std::ostream& operator<<(std::ostream& out, const Gap& gap) {
  return out << "Gap(" << gap.category() << ", " << gap.code() << ", " << support::quoted_text(gap.label())
             << ")";
}

namespace detail {

Names::Names(std::span<const Person* const> persons, const graph::FamilyGraph& graph)
    : graph_(&graph), persons_(graph.person_count(), nullptr) {
  for (const Person* person : persons) {
    const graph::PersonNumber number = graph.number_of(person->identifier);
    if (number != graph::NO_PERSON) persons_[number] = person;
  }
}

std::optional<std::string> Names::get(graph::PersonNumber number) const {
  if (number >= persons_.size() || persons_[number] == nullptr) return std::nullopt;
  return name_text(*persons_[number]);
}

std::optional<std::string> Names::get(std::string_view identifier) const {
  return get(graph_->number_of(identifier));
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
  if (!date.month()) return std::pair{YEAR_ONLY, "année seule (" + year + ")"};
  if (!date.day()) return std::pair{MONTH_ONLY, "jour inconnu (" + two_digits(*date.month()) + "/" + year + ")"};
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
  auto add = [&gaps](std::uint8_t category, std::uint8_t code, std::string label) {
    gaps.push_back(GapMaker::make(category, code, std::move(label)));
  };
  // The fixed labels of the rules, all literals.
  auto add_fixed = [&gaps](std::uint8_t category, std::uint8_t code, std::string_view label) {
    gaps.push_back(GapMaker::make_fixed(category, code, label));
  };
  const std::optional<PartialDate>& birth = person.birth.date();
  const std::optional<PartialDate>& death = person.death.date();
  // The graph is read by number and through views: nothing is ever added to
  // it, it is shared with every reader of the profile.
  const graph::PersonNumber number = graph.number_of(person.identifier);

  // 1. Identity.
  if (unknown(person.last_name)) add_fixed(IDENTITY, code("last_name"), "Nom inconnu");
  if (unknown(person.first_name)) add_fixed(IDENTITY, code("first_name"), "Prénom inconnu");
  if (person.gender == Gender::UNKNOWN) add_fixed(IDENTITY, code("gender"), "Sexe inconnu");

  // 2. Dates.
  const bool dead = is_dead(person, today);
  if (!birth) add_fixed(DATES, code("birth_date"), "Date de naissance inconnue");
  if (dead && !death) add_fixed(DATES, code("death_date"), "Date de décès inconnue");

  // 3. Parents: one known, the other missing. Every filiation link names one
  // parent (biological or adoptive); care links are indexed apart.
  const graph::ListView<models::ParentLink> parents = graph.parent_links().list(number);
  if (parents.size() == 1) {
    switch (graph.genders().get(parents.begin().other()).value_or(Gender::UNKNOWN)) {
      case Gender::MALE: add_fixed(PARENTS, code("second_parent"), "Mère inconnue"); break;
      case Gender::FEMALE: add_fixed(PARENTS, code("second_parent"), "Père inconnu"); break;
      case Gender::UNKNOWN: add_fixed(PARENTS, code("second_parent"), "Second parent inconnu"); break;
    }
  }

  // 4. Precision: approximate dates first, then incomplete ones, each group
  // birth before death.
  struct Imprecise {
    std::uint8_t code;
    bool approximate;
    std::string label;
  };
  std::optional<Imprecise> imprecise[2];
  if (birth) {
    if (auto found = imprecision(*birth)) {
      imprecise[0] = Imprecise{BIRTH_CODES.of(found->first), found->first == APPROXIMATE,
                               "Naissance imprécise : " + found->second};
    }
  }
  if (death) {
    if (auto found = imprecision(*death)) {
      imprecise[1] = Imprecise{DEATH_CODES.of(found->first), found->first == APPROXIMATE,
                               "Décès imprécise : " + found->second};
    }
  }
  for (bool approximate : {true, false}) {
    for (std::optional<Imprecise>& item : imprecise) {
      if (item && item->approximate == approximate) add(PRECISION, item->code, std::move(item->label));
    }
  }

  // 5. Places.
  if (!present(person.birth.place())) add_fixed(PLACES, code("birth_place"), "Lieu de naissance inconnu");
  if (dead && !present(person.death.place())) add_fixed(PLACES, code("death_place"), "Lieu de décès inconnu");

  // 6. Unions, in the graph's order, each naming its partner.
  const graph::ListView<Union> unions = graph.unions().list(number);
  for (auto it = unions.begin(); it != unions.end(); ++it) {
    const Union& union_record = *it;
    const std::string partner = names.get(it.other()).value_or("?");
    const std::optional<PartialDate>& start = union_record.start().date();
    if (!start) {
      add(UNIONS, code("union_date"), "Union avec " + partner + " : date inconnue");
    } else if (auto found = imprecision(*start)) {
      add(UNIONS, UNION_CODES.of(found->first), "Union avec " + partner + " : date imprécise, " + found->second);
    }
    if (!present(union_record.start().place())) {
      add(UNIONS, code("union_place"), "Union avec " + partner + " : lieu inconnu");
    }
  }

  // 7. Details, asked of adults only; a person without a birth date counts
  // as one.
  bool adult = true;
  if (birth) {
    const int end_year = death ? death->year() : year_of(today);
    adult = end_year - birth->year() >= ADULT_AGE;
  }
  if (adult) {
    if (person.professions.empty()) add_fixed(DETAILS, code("profession"), "Profession inconnue");
    const bool resided = std::any_of(events.begin(), events.end(), [](const PersonEvent& event) {
      return event.kind() == models::EventKind::RESIDENCE;
    });
    if (!resided) add_fixed(DETAILS, code("residence"), "Aucune résidence connue");
  }

  // 8. Sources of a birth or death that is recorded at all.
  const bool own_source = present(person.source);
  if ((birth || present(person.birth.place())) && !present(person.birth.source()) && !own_source) {
    add_fixed(SOURCES, code("birth_source"), "Naissance sans source");
  }
  if ((death || present(person.death.place())) && !present(person.death.source()) && !own_source) {
    add_fixed(SOURCES, code("death_source"), "Décès sans source");
  }
  return gaps;
}

}  // namespace detail

namespace {

// Fewer persons than this a slice are examined on one thread.
constexpr std::size_t PERSONS_PER_SLICE = 4096;

// Computed once per entry before the sort; the lowered names live apart so
// that the sort moves small records only.
// The order of the entries: more gaps of a more important category first,
// then the lowered last and first names, then the order given (the index),
// which makes it total, so that any sort of it gives the one stable order.
struct SortKey {
  std::array<int, CATEGORIES.size()> counts{};  // minus the number of gaps of each category
  const std::pair<std::string, std::string>* lowered = nullptr;
  PersonGaps* entry = nullptr;
  std::uint32_t index = 0;
};

bool comes_before(const SortKey& left, const SortKey& right) {
  if (left.counts != right.counts) return left.counts < right.counts;
  // std::string compares bytes as unsigned char: code-point order for UTF-8.
  if (*left.lowered != *right.lowered) return *left.lowered < *right.lowered;
  return left.index < right.index;
}

}  // namespace

GapSearch find_first_gaps(std::span<const Person* const> persons, const graph::FamilyGraph& graph,
                          const EventsByPerson& events, std::size_t keep,
                          std::optional<std::chrono::year_month_day> today) {
  const std::chrono::year_month_day now = today ? *today : support::local_today();
  const detail::Names names(persons, graph);

  // Each person's gaps depend on nothing but read-only values: consecutive
  // slices of the persons are examined on a few threads, each with the
  // lowered names and the counts of its own entries.
  struct Slice {
    std::vector<PersonGaps> found;
    std::vector<std::pair<std::string, std::string>> lowered;
    GapCounts counts;
  };
  const std::size_t parts = support::part_count(persons.size(), PERSONS_PER_SLICE);
  std::vector<Slice> slices(parts);
  support::run_in_parts(persons.size(), parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
    Slice& slice = slices[part];
    for (std::size_t i = begin; i < end; ++i) {
      const Person* person = persons[i];
      const std::vector<PersonEvent>* own_events = events.get(person->identifier);
      std::vector<Gap> gaps = detail::person_gaps(
          *person, graph, names,
          own_events ? std::span<const PersonEvent>(*own_events) : std::span<const PersonEvent>(), now);
      if (gaps.empty()) continue;
      std::array<std::int64_t, CATEGORIES.size()> own{};
      for (const Gap& gap : gaps) ++own[gap.rank()];
      for (std::size_t rank = 0; rank < CATEGORIES.size(); ++rank) {
        slice.counts.gaps_by_category[rank] += own[rank];
        if (own[rank] != 0) ++slice.counts.persons_by_category[rank];
      }
      slice.counts.gaps += static_cast<std::int64_t>(gaps.size());
      ++slice.counts.persons;
      // Lower case is the full Unicode mapping; nearly every name is ASCII,
      // which to_lower maps without ICU.
      slice.lowered.emplace_back(support::to_lower(person->last_name), support::to_lower(person->first_name));
      slice.found.push_back(PersonGaps{person, std::move(gaps)});
    }
  });

  GapSearch search;
  std::vector<std::size_t> offsets(parts + 1, 0);
  for (std::size_t part = 0; part < parts; ++part) {
    const GapCounts& counts = slices[part].counts;
    offsets[part + 1] = offsets[part] + slices[part].found.size();
    search.counts.persons += counts.persons;
    search.counts.gaps += counts.gaps;
    for (std::size_t rank = 0; rank < CATEGORIES.size(); ++rank) {
      search.counts.gaps_by_category[rank] += counts.gaps_by_category[rank];
      search.counts.persons_by_category[rank] += counts.persons_by_category[rank];
    }
  }
  std::vector<SortKey> keys(offsets[parts]);
  support::run_in_parts(parts, parts, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t part = begin; part < end; ++part) {
      Slice& slice = slices[part];
      for (std::size_t i = 0; i < slice.found.size(); ++i) {
        SortKey& key = keys[offsets[part] + i];
        for (const Gap& gap : slice.found[i].gaps) --key.counts[gap.rank()];
        key.lowered = &slice.lowered[i];
        key.entry = &slice.found[i];
        key.index = static_cast<std::uint32_t>(offsets[part] + i);
      }
    }
  });
  // Only the first `keep` entries of the order are needed in it.
  const std::size_t kept = std::min(keep, keys.size());
  if (kept < keys.size()) {
    std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(kept), keys.end(), comes_before);
  }
  std::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(kept), comes_before);
  search.first.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) search.first.push_back(std::move(*keys[i].entry));
  // The entries left over are freed slice by slice on the same threads.
  keys.clear();
  support::run_in_parts(parts, parts, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t part = begin; part < end; ++part) slices[part] = Slice{};
  });
  return search;
}

std::vector<PersonGaps> find_gaps(std::span<const Person* const> persons, const graph::FamilyGraph& graph,
                                  const EventsByPerson& events, std::optional<std::chrono::year_month_day> today) {
  return find_first_gaps(persons, graph, events, std::numeric_limits<std::size_t>::max(), today).first;
}

std::vector<PersonGaps> find_gaps(std::span<const Person> persons, const graph::FamilyGraph& graph,
                                  const EventsByPerson& events, std::optional<std::chrono::year_month_day> today) {
  std::vector<const Person*> pointers;
  pointers.reserve(persons.size());
  for (const Person& person : persons) pointers.push_back(&person);
  return find_gaps(std::span<const Person* const>(pointers), graph, events, today);
}

}  // namespace corvanthel::domain::completeness
