#include "corvanthel/domain/completeness.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <ostream>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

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
  // The numbers are looked up on a few threads, then the records put in
  // their places in the order given.
  std::vector<graph::PersonNumber> numbers(persons.size());
  support::run_in_parts(persons.size(), support::part_count(persons.size(), 16384),
                        [&](std::size_t, std::size_t begin, std::size_t end) {
                          for (std::size_t i = begin; i < end; ++i) numbers[i] = graph.number_of(persons[i]->identifier);
                        });
  for (std::size_t i = 0; i < persons.size(); ++i) {
    if (numbers[i] != graph::NO_PERSON) persons_[numbers[i]] = persons[i];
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
// Fewer persons or entries than this a slice are looked through on one
// thread.
constexpr std::size_t PERSONS_PER_SCAN = 16384;
// The order and the entries of a ranking keep room for this many more, so
// that the persons added do not move them to a new place each time.
constexpr std::size_t RANKING_ROOM = 4096;

// Computed once per entry before the sort; the lowered names live apart so
// that the sort moves small records only.
// The order of the entries: more gaps of a more important category first,
// then the lowered last and first names, then the order given (the index),
// which makes it total, so that any sort of it gives the one stable order.
// The counts packed in one number and the first bytes of the lowered last
// name decide most comparisons without reading the names.
struct SortKey {
  std::array<int, CATEGORIES.size()> counts{};  // minus the number of gaps of each category
  // A byte per category, the first the highest, 255 minus its count; none
  // (0) when a count does not fit.
  std::uint64_t packed_counts = 0;
  // The first 8 bytes of the lowered last name, the first the highest,
  // zeros after its end.
  std::uint64_t last_name_prefix = 0;
  std::pair<std::string, std::string>* lowered = nullptr;
  PersonGaps* entry = nullptr;
  std::uint32_t index = 0;
};

constexpr std::size_t MOST_PACKED_COUNT = 254;

void fill_key_prefixes(SortKey& key) {
  std::uint64_t packed = 0;
  for (int count : key.counts) {
    if (static_cast<std::size_t>(-count) > MOST_PACKED_COUNT) {
      packed = 0;
      break;
    }
    packed = packed << 8 | static_cast<std::uint64_t>(255 + count);
  }
  key.packed_counts = packed;
  std::uint64_t prefix = 0;
  const std::string& last = key.lowered->first;
  for (std::size_t i = 0; i < 8; ++i) {
    prefix = prefix << 8 | (i < last.size() ? static_cast<unsigned char>(last[i]) : 0U);
  }
  key.last_name_prefix = prefix;
}

bool comes_before(const SortKey& left, const SortKey& right) {
  // Packed, the counts compare as they do one by one.
  if (left.packed_counts != 0 && right.packed_counts != 0) {
    if (left.packed_counts != right.packed_counts) return left.packed_counts < right.packed_counts;
  } else if (left.counts != right.counts) {
    return left.counts < right.counts;
  }
  // Prefixes that differ order the names as the names themselves do.
  if (left.last_name_prefix != right.last_name_prefix) return left.last_name_prefix < right.last_name_prefix;
  // std::string compares bytes as unsigned char: code-point order for UTF-8.
  if (*left.lowered != *right.lowered) return *left.lowered < *right.lowered;
  return left.index < right.index;
}

// The counts of one person's gaps, per category.
std::array<std::uint32_t, CATEGORIES.size()> counts_of(const std::vector<Gap>& gaps) {
  std::array<std::uint32_t, CATEGORIES.size()> own{};
  for (const Gap& gap : gaps) ++own[gap.rank()];
  return own;
}

void add_counts(GapCounts& counts, const std::array<std::uint32_t, CATEGORIES.size()>& own, int sign) {
  std::int64_t total = 0;
  for (std::size_t rank = 0; rank < CATEGORIES.size(); ++rank) {
    counts.gaps_by_category[rank] += sign * static_cast<std::int64_t>(own[rank]);
    if (own[rank] != 0) counts.persons_by_category[rank] += sign;
    total += own[rank];
  }
  counts.gaps += sign * total;
  if (sign > 0) {
    ++counts.persons;
  } else {
    --counts.persons;
  }
}

// The order of find_gaps but for the order given: -1 when `left` comes
// first, 1 when `right` does, 0 when only the order given tells them apart.
int compare_ranked(const RankedPerson& left, const RankedPerson& right) {
  for (std::size_t rank = 0; rank < CATEGORIES.size(); ++rank) {
    if (left.counts[rank] != right.counts[rank]) return left.counts[rank] > right.counts[rank] ? -1 : 1;
  }
  if (int order = left.lowered_last_name.compare(right.lowered_last_name); order != 0) return order < 0 ? -1 : 1;
  if (int order = left.lowered_first_name.compare(right.lowered_first_name); order != 0) return order < 0 ? -1 : 1;
  return 0;
}

GapSearch search_gaps(std::span<const Person* const> persons, const graph::FamilyGraph& graph,
                      const EventsByPerson& events, std::size_t keep, std::chrono::year_month_day now,
                      GapRanking* ranking) {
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
      add_counts(slice.counts, counts_of(gaps), 1);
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
        fill_key_prefixes(key);
        key.entry = &slice.found[i];
        key.index = static_cast<std::uint32_t>(offsets[part] + i);
      }
      // The ranking needs the whole order: each slice is sorted on its own
      // thread, then the sorted slices are merged.
      if (ranking != nullptr) {
        std::sort(keys.begin() + static_cast<std::ptrdiff_t>(offsets[part]),
                  keys.begin() + static_cast<std::ptrdiff_t>(offsets[part + 1]), comes_before);
      }
    }
  });
  const std::size_t kept = std::min(keep, keys.size());
  if (ranking != nullptr) {
    for (std::size_t width = 1; width < parts; width *= 2) {
      const std::size_t pairs = (parts + 2 * width - 1) / (2 * width);
      support::run_in_parts(pairs, pairs, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t pair = begin; pair < end; ++pair) {
          const std::size_t first = pair * 2 * width;
          const std::size_t middle = std::min(first + width, parts);
          const std::size_t last = std::min(first + 2 * width, parts);
          if (middle == last) continue;
          std::inplace_merge(keys.begin() + static_cast<std::ptrdiff_t>(offsets[first]),
                             keys.begin() + static_cast<std::ptrdiff_t>(offsets[middle]),
                             keys.begin() + static_cast<std::ptrdiff_t>(offsets[last]), comes_before);
        }
      });
    }
    ranking->counts = search.counts;
    ranking->entries.reserve(keys.size() + RANKING_ROOM);
    ranking->entries.assign(keys.size(), RankedPerson{});
    ranking->order.reserve(keys.size() + RANKING_ROOM);
    ranking->order.resize(keys.size());
    ranking->unused.clear();
    support::run_in_parts(keys.size(), parts, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        ranking->order[i] = static_cast<std::uint32_t>(i);
        RankedPerson& ranked = ranking->entries[i];
        ranked.identifier = keys[i].entry->person->identifier;
        // Each lowered pair belongs to one key.
        auto& lowered = *keys[i].lowered;
        ranked.lowered_last_name = std::move(lowered.first);
        ranked.lowered_first_name = std::move(lowered.second);
        for (std::size_t rank = 0; rank < CATEGORIES.size(); ++rank) {
          ranked.counts[rank] = static_cast<std::uint32_t>(-keys[i].counts[rank]);
        }
      }
    });
  } else {
    // Only the first `keep` entries of the order are needed in it.
    if (kept < keys.size()) {
      std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(kept), keys.end(), comes_before);
    }
    std::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(kept), comes_before);
  }
  search.first.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) search.first.push_back(std::move(*keys[i].entry));
  // The entries left over are freed slice by slice on the same threads.
  keys.clear();
  support::run_in_parts(parts, parts, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t part = begin; part < end; ++part) slices[part] = Slice{};
  });
  return search;
}

// The persons of `persons` whose identifiers are in `wanted`, with their
// places in the order given.
struct Found {
  const Person* person = nullptr;
  std::size_t place = 0;
};
std::unordered_map<std::string_view, Found> find_persons(std::span<const Person* const> persons,
                                                         const std::unordered_set<std::string_view>& wanted) {
  std::unordered_map<std::string_view, Found> found;
  if (wanted.empty()) return found;
  found.reserve(wanted.size());
  // Consecutive slices are searched on a few threads.
  const std::size_t parts = support::part_count(persons.size(), PERSONS_PER_SCAN);
  std::vector<std::vector<Found>> slices(parts);
  support::run_in_parts(persons.size(), parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (wanted.contains(persons[i]->identifier)) slices[part].push_back(Found{persons[i], i});
    }
  });
  for (const std::vector<Found>& slice : slices) {
    for (const Found& one : slice) found.insert_or_assign(one.person->identifier, one);
  }
  return found;
}

// `identifiers` and the partners of their unions.
std::unordered_set<std::string_view> with_partners(const std::unordered_set<std::string_view>& identifiers,
                                                   const graph::FamilyGraph& graph) {
  std::unordered_set<std::string_view> result = identifiers;
  std::vector<graph::PersonNumber> partners;
  for (std::string_view identifier : identifiers) {
    const graph::PersonNumber number = graph.number_of(identifier);
    if (number == graph::NO_PERSON) continue;
    graph.partner_numbers(number, partners);
    for (graph::PersonNumber partner : partners) result.insert(graph.identifier_of(partner));
  }
  return result;
}

std::vector<const Person*> records_of(const std::unordered_map<std::string_view, Found>& found) {
  std::vector<const Person*> records;
  records.reserve(found.size());
  for (const auto& [identifier, one] : found) records.push_back(one.person);
  return records;
}

}  // namespace

GapSearch find_first_gaps(std::span<const Person* const> persons, const graph::FamilyGraph& graph,
                          const EventsByPerson& events, std::size_t keep,
                          std::optional<std::chrono::year_month_day> today) {
  return search_gaps(persons, graph, events, keep, today ? *today : support::local_today(), nullptr);
}

GapSearch find_first_gaps(std::span<const Person* const> persons, const graph::FamilyGraph& graph,
                          const EventsByPerson& events, std::size_t keep, std::chrono::year_month_day today,
                          GapRanking& ranking) {
  return search_gaps(persons, graph, events, keep, today, &ranking);
}

std::optional<GapSearch> update_first_gaps(std::span<const Person* const> persons,
                                           const graph::FamilyGraph& graph, const EventsByPerson& events,
                                           std::size_t keep, std::chrono::year_month_day today,
                                           const std::set<std::string, std::less<>>& changed,
                                           const std::function<bool(std::string_view)>& listed,
                                           GapRanking& ranking) {
  auto gaps_of = [&](const Person& person, const detail::Names& names) {
    const std::vector<PersonEvent>* own_events = events.get(person.identifier);
    return detail::person_gaps(
        person, graph, names,
        own_events ? std::span<const PersonEvent>(*own_events) : std::span<const PersonEvent>(), today);
  };

  // 1. The changed persons among those given, and their partners, whose
  // names their union gaps hold.
  const std::unordered_set<std::string_view> changed_set(changed.begin(), changed.end());
  const std::unordered_map<std::string_view, Found> found = find_persons(persons, with_partners(changed_set, graph));
  const std::vector<const Person*> named = records_of(found);
  const detail::Names names(named, graph);

  // 2. Their former entries leave the order; which ones is found on a few
  // threads.
  std::vector<std::uint32_t>& order = ranking.order;
  std::vector<RankedPerson>& entries = ranking.entries;
  {
    std::vector<std::uint8_t> leaving(entries.size(), 0);
    const std::size_t parts = support::part_count(entries.size(), PERSONS_PER_SCAN);
    support::run_in_parts(entries.size(), parts, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        leaving[i] = !entries[i].identifier.empty() && changed_set.contains(entries[i].identifier) ? 1 : 0;
      }
    });
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (leaving[i] == 0) continue;
      add_counts(ranking.counts, entries[i].counts, -1);
      entries[i] = RankedPerson{};
      ranking.unused.push_back(static_cast<std::uint32_t>(i));
    }
    std::erase_if(order, [&leaving](std::uint32_t entry) { return leaving[entry] != 0; });
  }

  // 3. Their new entries, in the order of find_gaps.
  struct Fresh {
    RankedPerson ranked;
    const Person* person;
    std::size_t place;  // in the order given
    std::vector<Gap> gaps;
  };
  std::vector<Fresh> fresh;
  for (std::string_view identifier : changed_set) {
    const auto one = found.find(identifier);
    if (one == found.end()) continue;
    std::vector<Gap> gaps = gaps_of(*one->second.person, names);
    if (gaps.empty()) continue;
    const Person& person = *one->second.person;
    Fresh entry{RankedPerson{person.identifier, support::to_lower(person.last_name),
                             support::to_lower(person.first_name), counts_of(gaps)},
                &person, one->second.place, std::move(gaps)};
    add_counts(ranking.counts, entry.ranked.counts, 1);
    fresh.push_back(std::move(entry));
  }
  std::sort(fresh.begin(), fresh.end(), [](const Fresh& left, const Fresh& right) {
    const int order = compare_ranked(left.ranked, right.ranked);
    return order != 0 ? order < 0 : left.place < right.place;
  });

  // 4. The place of each among the kept entries: after those that come
  // before by counts and names, and among the entries equal by counts and
  // names, after those given before it. The kept entries equal to one are
  // in the order given: their places in it are looked up once for all.
  struct Run {
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Run> runs;
  runs.reserve(fresh.size());
  std::unordered_set<std::string_view> tied;
  for (const Fresh& entry : fresh) {
    const auto before = [&entries](std::uint32_t kept, const RankedPerson& ranked) {
      return compare_ranked(entries[kept], ranked) < 0;
    };
    const auto after = [&entries](const RankedPerson& ranked, std::uint32_t kept) {
      return compare_ranked(ranked, entries[kept]) < 0;
    };
    const auto begin = std::lower_bound(order.begin(), order.end(), entry.ranked, before);
    const auto end = std::upper_bound(begin, order.end(), entry.ranked, after);
    runs.push_back(Run{static_cast<std::size_t>(begin - order.begin()), static_cast<std::size_t>(end - order.begin())});
    for (auto it = begin; it != end; ++it) tied.insert(entries[*it].identifier);
  }
  const std::unordered_map<std::string_view, Found> tied_places = find_persons(persons, tied);
  std::vector<std::size_t> places;
  places.reserve(fresh.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    std::size_t low = runs[i].begin;
    std::size_t high = runs[i].end;
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      const auto place = tied_places.find(entries[order[middle]].identifier);
      if (place == tied_places.end()) return std::nullopt;
      if (place->second.place < fresh[i].place) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    places.push_back(low);
  }

  // 5. The new entries go in, from the end so that each kept one moves
  // once; `fresh_at` tells their new places in the order.
  const std::size_t kept_count = order.size();
  if (order.capacity() < kept_count + fresh.size()) order.reserve(kept_count + fresh.size() + RANKING_ROOM);
  order.resize(kept_count + fresh.size());
  std::unordered_map<std::size_t, std::size_t> fresh_at;
  {
    std::size_t from = kept_count;  // kept entries [0, from) not yet moved
    std::size_t to = order.size();
    for (std::size_t i = fresh.size(); i-- > 0;) {
      while (from > places[i]) order[--to] = order[--from];
      std::uint32_t slot = 0;
      if (!ranking.unused.empty()) {
        slot = ranking.unused.back();
        ranking.unused.pop_back();
        entries[slot] = std::move(fresh[i].ranked);
      } else {
        slot = static_cast<std::uint32_t>(entries.size());
        if (entries.capacity() == entries.size()) entries.reserve(entries.size() + RANKING_ROOM);
        entries.push_back(std::move(fresh[i].ranked));
      }
      order[--to] = slot;
      fresh_at.emplace(to, i);
    }
  }

  // 6. The first entries: the new ones with their gaps, those the caller
  // holds without, the others (come up from further down) examined again.
  GapSearch search;
  search.counts = ranking.counts;
  const std::size_t kept = std::min(keep, order.size());
  search.first.resize(kept);
  std::unordered_set<std::string_view> risen;
  for (std::size_t i = 0; i < kept; ++i) {
    if (const auto entry = fresh_at.find(i); entry != fresh_at.end()) {
      search.first[i] = PersonGaps{fresh[entry->second].person, std::move(fresh[entry->second].gaps)};
    } else if (!listed(ranking.at(i).identifier)) {
      risen.insert(ranking.at(i).identifier);
    }
  }
  if (!risen.empty()) {
    const std::unordered_map<std::string_view, Found> risen_found = find_persons(persons, with_partners(risen, graph));
    const std::vector<const Person*> risen_named = records_of(risen_found);
    const detail::Names risen_names(risen_named, graph);
    for (std::size_t i = 0; i < kept; ++i) {
      if (!risen.contains(ranking.at(i).identifier)) continue;
      const auto one = risen_found.find(ranking.at(i).identifier);
      if (one == risen_found.end()) return std::nullopt;
      search.first[i] = PersonGaps{one->second.person, gaps_of(*one->second.person, risen_names)};
    }
  }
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
