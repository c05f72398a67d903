#include "corvanthel/domain/overview.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "corvanthel/support/ordered_map.hpp"
#include "corvanthel/support/parallel.hpp"
#include "corvanthel/support/record_runs.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::domain::overview {

namespace {

using models::Person;

// Key to count, remembering the order of first counting.
using Counter = support::OrderedMap<std::string, int>;

void count(Counter& counter, const std::string& key) {
  auto [value, inserted] = counter.try_insert(key, 0);
  ++*value;
}

// The written form counted most often; on a tie, one not all in capitals
// before one all in capitals; then the form counted first.
std::string label(const Counter& spellings) {
  const std::string* best = nullptr;
  std::pair<int, bool> best_key{};
  for (const auto& [form, times] : spellings) {
    std::pair<int, bool> key{times, !support::is_upper(form)};
    if (best == nullptr || key > best_key) {
      best = &form;
      best_key = key;
    }
  }
  return best ? *best : std::string();
}

std::vector<NameCount> most_common(const Counter& counter, const support::OrderedMap<std::string, Counter>& forms,
                                   int limit) {
  std::vector<NameCount> result;
  if (limit <= 0) return result;
  std::vector<const std::pair<std::string, int>*> entries;
  entries.reserve(counter.size());
  for (const auto& entry : counter) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(), [](const auto* left, const auto* right) {
    return left->second > right->second;
  });
  std::size_t taken = std::min(entries.size(), static_cast<std::size_t>(limit));
  for (std::size_t i = 0; i < taken; ++i) {
    const Counter* spellings = forms.get(entries[i]->first);
    result.push_back(NameCount{spellings ? label(*spellings) : entries[i]->first, entries[i]->second});
  }
  return result;
}

}  // namespace

namespace detail {

std::string name_key(std::string_view name) {
  return support::drop_combining_marks(support::nfkd(support::casefold(support::strip(name))));
}

}  // namespace detail

namespace {

// The counts of one consecutive slice of the persons. Counters remember the
// order of first counting within the slice: added up slice after slice, in
// the order of the slices, they give the counters of the whole list, in the
// same order.
struct SliceFigures {
  Counter names;
  support::OrderedMap<std::string, Counter> name_forms;
  Counter places;
  support::OrderedMap<std::string, Counter> place_forms;
  std::optional<int> first_year;
  std::optional<int> last_year;
  int living = 0;
  int with_birth_date = 0;
  int with_birth_place = 0;
  int with_parents = 0;
  // The unions with a place met in the slice, each once, on the partner
  // listed first in the slice: their place key and cleaned text.
  struct UnionPlace {
    std::string union_identifier;
    std::string key;
    std::string text;
  };
  std::vector<UnionPlace> union_places;
};

// place_key memoised over one computation: place texts repeat heavily.
class PlaceKeys {
 public:
  const std::string& of(const std::string& text) {
    auto found = keys_.find(text);
    if (found != keys_.end()) return found->second;
    return keys_.emplace(text, places::place_key(text)).first->second;
  }

 private:
  std::unordered_map<std::string, std::string> keys_;
};

void cite(Counter& counter, support::OrderedMap<std::string, Counter>& forms, PlaceKeys& keys,
          const std::optional<std::string>& text) {
  if (!text || text->empty()) return;
  const std::string& key = keys.of(*text);
  if (key.empty()) return;
  count(counter, key);
  count(forms.get_or_insert(key), places::clean_place_text(*text));
}

void see_year(SliceFigures& figures, int year) {
  if (!figures.first_year || year < *figures.first_year) figures.first_year = year;
  if (!figures.last_year || year > *figures.last_year) figures.last_year = year;
}

void count_slice(std::span<const Person> persons, const graph::FamilyGraph& graph,
                 const places::EventsByPerson& events, SliceFigures& figures) {
  PlaceKeys keys;
  for (const Person& person : persons) {
    std::string written = support::strip(person.last_name);
    if (!written.empty() && written != UNKNOWN_NAME) {
      std::string key = detail::name_key(person.last_name);
      count(figures.names, key);
      count(figures.name_forms.get_or_insert(key), written);
    }
    if (person.birth.date()) see_year(figures, person.birth.date()->year());
    if (person.death.date()) see_year(figures, person.death.date()->year());
    cite(figures.places, figures.place_forms, keys, person.birth.place());
    cite(figures.places, figures.place_forms, keys, person.death.place());
    if (const auto* own = events.get(person.identifier)) {
      for (const models::PersonEvent& event : *own) cite(figures.places, figures.place_forms, keys, event.place());
    }

    if (person.vital_status == models::VitalStatus::LIVING) ++figures.living;
    if (person.birth.date()) ++figures.with_birth_date;
    const auto& birth_place = person.birth.place();
    if (birth_place && !birth_place->empty() && !keys.of(*birth_place).empty()) ++figures.with_birth_place;
    if (!graph.parent_links().list(person.identifier).empty()) ++figures.with_parents;
  }
  std::unordered_set<std::string_view> seen_unions;
  for (const Person& person : persons) {
    for (const models::Union& u : graph.unions().list(person.identifier)) {
      if (!seen_unions.insert(u.identifier()).second) continue;
      const std::optional<std::string>& text = u.start().place();
      if (!text || text->empty()) continue;
      const std::string& key = keys.of(*text);
      if (key.empty()) continue;
      figures.union_places.push_back(
          SliceFigures::UnionPlace{std::string(u.identifier()), key, places::clean_place_text(*text)});
    }
  }
}

void add_counts(Counter& total, const Counter& part) {
  for (const auto& [key, times] : part) *total.try_insert(key, 0).first += times;
}

void add_forms(support::OrderedMap<std::string, Counter>& total, const support::OrderedMap<std::string, Counter>& part) {
  for (const auto& [key, forms] : part) add_counts(total.get_or_insert(key), forms);
}

void add_up(SliceFigures& total, const SliceFigures& slice) {
  add_counts(total.names, slice.names);
  add_forms(total.name_forms, slice.name_forms);
  add_counts(total.places, slice.places);
  add_forms(total.place_forms, slice.place_forms);
  if (slice.first_year) see_year(total, *slice.first_year);
  if (slice.last_year) see_year(total, *slice.last_year);
  total.living += slice.living;
  total.with_birth_date += slice.with_birth_date;
  total.with_birth_place += slice.with_birth_place;
  total.with_parents += slice.with_parents;
}

}  // namespace

namespace detail {

struct RunFigures {
  SliceFigures figures;
};

}  // namespace detail

std::size_t person_hash(std::string_view identifier) { return std::hash<std::string_view>{}(identifier); }

KeptOverview count_overview(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                            const places::EventsByPerson& events, const CountedRuns* previous,
                            const std::vector<std::size_t>& changed, int limit) {
  // The persons are counted in runs, those to count on a few threads (the
  // name and place keys are most of the work), then the runs are added up in
  // their order: the same counts, in the same order of first counting, as
  // one pass over the whole list.
  KeptOverview kept;
  CountedRuns& runs = kept.runs;
  runs.hashes.reserve(persons.size());
  for (const Person& person : persons) runs.hashes.push_back(person_hash(person.identifier));
  runs.counts = support::run_lengths(runs.hashes);
  runs.runs.resize(runs.counts.size());
  const std::vector<std::optional<std::size_t>> kept_runs =
      previous != nullptr ? support::kept_runs(runs.hashes, runs.counts, previous->hashes, previous->counts, changed)
                          : std::vector<std::optional<std::size_t>>(runs.counts.size());
  std::vector<std::size_t> starts(runs.counts.size());
  std::vector<std::size_t> to_count;
  std::size_t first = 0;
  for (std::size_t r = 0; r < runs.counts.size(); ++r) {
    starts[r] = first;
    if (kept_runs[r]) {
      runs.runs[r] = previous->runs[*kept_runs[r]];
    } else {
      to_count.push_back(r);
    }
    first += runs.counts[r];
  }
  support::run_in_parts(to_count.size(), support::part_count(to_count.size(), 1),
                        [&](std::size_t, std::size_t begin, std::size_t end) {
                          for (std::size_t w = begin; w < end; ++w) {
                            const std::size_t r = to_count[w];
                            auto run = std::make_shared<detail::RunFigures>();
                            count_slice(persons.subspan(starts[r], runs.counts[r]), graph, events, run->figures);
                            runs.runs[r] = std::move(run);
                          }
                        });

  SliceFigures total;
  for (const auto& run : runs.runs) add_up(total, run->figures);
  // Union places come after every birth, death and event place, each union
  // once, on the partner listed first.
  std::unordered_set<std::string_view> seen_unions;
  for (const auto& run : runs.runs) {
    for (const SliceFigures::UnionPlace& place : run->figures.union_places) {
      if (!seen_unions.insert(place.union_identifier).second) continue;
      count(total.places, place.key);
      count(total.place_forms.get_or_insert(place.key), place.text);
    }
  }

  TreeOverview& overview = kept.overview;
  overview.person_count = static_cast<int>(persons.size());
  overview.living_count = total.living;
  overview.family_count = static_cast<int>(total.names.size());
  overview.first_year = total.first_year;
  overview.last_year = total.last_year;
  overview.with_birth_date = total.with_birth_date;
  overview.with_birth_place = total.with_birth_place;
  overview.with_parents = total.with_parents;
  overview.family_names = most_common(total.names, total.name_forms, limit);
  overview.places = most_common(total.places, total.place_forms, limit);
  overview.place_count = static_cast<int>(total.places.size());
  for (const auto& [key, times] : total.places) overview.place_keys.insert(key);
  return kept;
}

TreeOverview compute_overview(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                              const places::EventsByPerson& events, int limit) {
  return count_overview(persons, graph, events, nullptr, {}, limit).overview;
}

}  // namespace corvanthel::domain::overview
