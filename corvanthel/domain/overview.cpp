#include "corvanthel/domain/overview.hpp"

#include <algorithm>
#include <unordered_map>

#include "corvanthel/support/ordered_map.hpp"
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

TreeOverview compute_overview(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                              const places::EventsByPerson& events, int limit) {
  Counter names;
  support::OrderedMap<std::string, Counter> name_forms;
  Counter place_counter;
  support::OrderedMap<std::string, Counter> place_forms;
  std::vector<int> years;
  std::unordered_map<std::string, std::string> keys;  // place text to key, within this call

  auto key_of = [&](const std::string& text) -> const std::string& {
    auto found = keys.find(text);
    if (found != keys.end()) return found->second;
    return keys.emplace(text, places::place_key(text)).first->second;
  };
  auto cite = [&](const std::optional<std::string>& text) {
    if (!text || text->empty()) return;
    const std::string& key = key_of(*text);
    if (key.empty()) return;
    count(place_counter, key);
    count(place_forms.get_or_insert(key), places::clean_place_text(*text));
  };

  int living = 0;
  int with_birth_date = 0;
  int with_birth_place = 0;
  int with_parents = 0;
  for (const Person& person : persons) {
    std::string written = support::strip(person.last_name);
    if (!written.empty() && written != UNKNOWN_NAME) {
      std::string key = detail::name_key(person.last_name);
      count(names, key);
      count(name_forms.get_or_insert(key), written);
    }
    if (person.birth.date()) years.push_back(person.birth.date()->year());
    if (person.death.date()) years.push_back(person.death.date()->year());
    cite(person.birth.place());
    cite(person.death.place());
    if (const auto* own = events.get(person.identifier)) {
      for (const models::PersonEvent& event : *own) cite(event.place());
    }

    if (person.vital_status == models::VitalStatus::LIVING) ++living;
    if (person.birth.date()) ++with_birth_date;
    const auto& birth_place = person.birth.place();
    if (birth_place && !birth_place->empty() && !key_of(*birth_place).empty()) ++with_birth_place;
    if (!graph.parent_links().list(person.identifier).empty()) ++with_parents;
  }
  // Union places come after every birth, death and event place, each union
  // once, on the partner listed first.
  std::unordered_map<std::string_view, bool> seen_unions;
  for (const Person& person : persons) {
    for (const models::Union& u : graph.unions().list(person.identifier)) {
      if (!seen_unions.emplace(u.identifier(), true).second) continue;
      cite(u.start().place());
    }
  }

  TreeOverview overview{
      .person_count = static_cast<int>(persons.size()),
      .living_count = living,
      .family_count = static_cast<int>(names.size()),
      .first_year = std::nullopt,
      .last_year = std::nullopt,
      .with_birth_date = with_birth_date,
      .with_birth_place = with_birth_place,
      .with_parents = with_parents,
  };
  if (!years.empty()) {
    overview.first_year = *std::min_element(years.begin(), years.end());
    overview.last_year = *std::max_element(years.begin(), years.end());
  }
  overview.family_names = most_common(names, name_forms, limit);
  overview.places = most_common(place_counter, place_forms, limit);
  overview.place_count = static_cast<int>(place_counter.size());
  for (const auto& [key, times] : place_counter) overview.place_keys.insert(key);
  return overview;
}

}  // namespace corvanthel::domain::overview
