#include "corvanthel/domain/overview.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "corvanthel/support/ordered_map.hpp"
#include "corvanthel/support/parallel.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::domain::overview {

namespace detail {

std::string name_key(std::string_view name) {
  return support::drop_combining_marks(support::nfkd(support::casefold(support::strip(name))));
}

}  // namespace detail

namespace {

using models::Person;

// A text of the counts (a key or a spelling), by its number.
using TextId = std::uint32_t;
constexpr TextId NO_TEXT = std::numeric_limits<TextId>::max();

// Each text once, numbered in the order first given.
class Texts {
 public:
  TextId of(std::string_view text) {
    if (auto found = ids_.find(text); found != ids_.end()) return found->second;
    const auto id = static_cast<TextId>(texts_.size());
    texts_.emplace_back(text);
    ids_.emplace(std::string(text), id);
    return id;
  }
  TextId find(std::string_view text) const {
    auto found = ids_.find(text);
    return found == ids_.end() ? NO_TEXT : found->second;
  }
  const std::string& text(TextId id) const { return texts_[id]; }
  std::size_t size() const { return texts_.size(); }

 private:
  std::vector<std::string> texts_;
  std::unordered_map<std::string, TextId, support::StringHash, std::equal_to<>> ids_;
};

// The keys of one counting's texts, each worked out once: last names and
// place texts repeat heavily.
class Keys {
 public:
  explicit Keys(Texts& texts) : texts_(texts) {}

  // The family-name key and trimmed spelling of a last name; NO_TEXT keys
  // for a blank name or the unknown name.
  std::pair<TextId, TextId> name(const std::string& last_name) {
    if (auto found = names_.find(last_name); found != names_.end()) return found->second;
    std::pair<TextId, TextId> result{NO_TEXT, NO_TEXT};
    const std::string written = support::strip(last_name);
    if (!written.empty() && written != UNKNOWN_NAME) {
      result = {texts_.of(detail::name_key(last_name)), texts_.of(written)};
    }
    return names_.emplace(last_name, result).first->second;
  }
  // The place key and cleaned spelling of a place text; a NO_TEXT key for a
  // text whose key is empty.
  std::pair<TextId, TextId> place(const std::string& text) {
    if (auto found = places_.find(text); found != places_.end()) return found->second;
    std::pair<TextId, TextId> result{NO_TEXT, NO_TEXT};
    const std::string key = places::place_key(text);
    if (!key.empty()) result = {texts_.of(key), texts_.of(places::clean_place_text(text))};
    return places_.emplace(text, result).first->second;
  }
  Texts& texts() { return texts_; }

 private:
  Texts& texts_;
  std::unordered_map<std::string, std::pair<TextId, TextId>, support::StringHash, std::equal_to<>> names_;
  std::unordered_map<std::string, std::pair<TextId, TextId>, support::StringHash, std::equal_to<>> places_;
};

// What one person adds to the figures.
struct PersonPart {
  TextId name_key = NO_TEXT;
  TextId name_form = NO_TEXT;
  std::optional<int> birth_year;
  std::optional<int> death_year;
  bool living = false;
  bool birth_date = false;
  bool birth_place = false;
  bool parents = false;
  // Key and spelling of each place cited (birth, death, events in order),
  // one after the other.
  std::vector<TextId> places;
  // The unions with a place listed under the person, in the order of its
  // unions (numbers in Tally::unions).
  std::vector<std::uint32_t> unions;
};

// A union with a place met through a person, before it is numbered.
struct UnionListing {
  std::string_view identifier;
  TextId key;
  TextId text;
};

// The part of one person, its unions with a place appended to `listings`.
PersonPart part_of(const Person& person, const graph::FamilyGraph& graph, const places::EventsByPerson& events,
                   Keys& keys, std::vector<UnionListing>& listings) {
  PersonPart part;
  std::tie(part.name_key, part.name_form) = keys.name(person.last_name);
  if (person.birth.date()) part.birth_year = person.birth.date()->year();
  if (person.death.date()) part.death_year = person.death.date()->year();
  const auto cite = [&](const std::optional<std::string>& text) {
    if (!text || text->empty()) return NO_TEXT;
    const auto [key, form] = keys.place(*text);
    if (key != NO_TEXT) {
      part.places.push_back(key);
      part.places.push_back(form);
    }
    return key;
  };
  const TextId birth_key = cite(person.birth.place());
  cite(person.death.place());
  if (const auto* own = events.get(person.identifier)) {
    for (const models::PersonEvent& event : *own) cite(event.place());
  }
  part.living = person.vital_status == models::VitalStatus::LIVING;
  part.birth_date = person.birth.date().has_value();
  part.birth_place = birth_key != NO_TEXT;
  part.parents = !graph.parent_links().list(person.identifier).empty();
  for (const models::Union& u : graph.unions().list(person.identifier)) {
    const std::optional<std::string>& text = u.start().place();
    if (!text || text->empty()) continue;
    const auto [key, form] = keys.place(*text);
    if (key != NO_TEXT) listings.push_back(UnionListing{u.identifier(), key, form});
  }
  return part;
}

// How often each key is counted, and each of its spellings.
struct KeyCount {
  int count = 0;
  std::unordered_map<TextId, int> forms;
};

struct Counts {
  std::unordered_map<TextId, KeyCount> keys;
  // (count, key) of every key, the most counted first; kept while `ordered`.
  std::set<std::pair<int, TextId>, std::greater<>> by_count;
  bool ordered = false;

  void add(TextId key, TextId form, int by) {
    KeyCount& counted = keys.try_emplace(key).first->second;
    if (ordered && counted.count != 0) by_count.erase({counted.count, key});
    counted.count += by;
    int& times = counted.forms.try_emplace(form, 0).first->second;
    times += by;
    if (times == 0) counted.forms.erase(form);
    if (counted.count == 0) {
      keys.erase(key);
    } else if (ordered) {
      by_count.emplace(counted.count, key);
    }
  }
  void order() {
    by_count.clear();
    for (const auto& [key, counted] : keys) by_count.emplace(counted.count, key);
    ordered = true;
  }
};

// A union with a place, counted once whichever of its partners list it.
struct UnionPlace {
  TextId key = NO_TEXT;
  TextId text = NO_TEXT;
  int listings = 0;  // persons listing it now (twice for one partner of itself)
};

}  // namespace

namespace detail {

struct Tally {
  int limit = 8;
  Texts texts;
  Counts names;
  Counts places;
  std::map<int, int> years;  // year, times seen
  int living = 0;
  int with_birth_date = 0;
  int with_birth_place = 0;
  int with_parents = 0;
  std::unordered_map<std::string, PersonPart, support::StringHash, std::equal_to<>> parts;
  // Unions by identifier; a number stays with its union once given.
  std::unordered_map<std::string, std::uint32_t, support::StringHash, std::equal_to<>> union_numbers;
  std::vector<UnionPlace> unions;
};

}  // namespace detail

namespace {

using detail::Tally;

void count_year(Tally& tally, const std::optional<int>& year, int by) {
  if (!year) return;
  int& times = tally.years.try_emplace(*year, 0).first->second;
  times += by;
  if (times == 0) tally.years.erase(*year);
}

// Adds (by 1) or takes out (by -1) what a person adds.
void count_part(Tally& tally, const PersonPart& part, int by) {
  if (part.name_key != NO_TEXT) tally.names.add(part.name_key, part.name_form, by);
  count_year(tally, part.birth_year, by);
  count_year(tally, part.death_year, by);
  tally.living += part.living ? by : 0;
  tally.with_birth_date += part.birth_date ? by : 0;
  tally.with_birth_place += part.birth_place ? by : 0;
  tally.with_parents += part.parents ? by : 0;
  for (std::size_t i = 0; i < part.places.size(); i += 2) tally.places.add(part.places[i], part.places[i + 1], by);
  for (const std::uint32_t number : part.unions) {
    UnionPlace& place = tally.unions[number];
    const bool counted = place.listings > 0;
    place.listings += by;
    if (counted != (place.listings > 0)) tally.places.add(place.key, place.text, by);
  }
}

// Counts the part of a person, made with the texts of `own` (the tally's,
// or those of a slice counted apart: `remap` numbers them in the tally's).
void enter(Tally& tally, const std::string& identifier, PersonPart part, std::span<const UnionListing> listings,
           const std::vector<TextId>* remap) {
  auto [entry, inserted] = tally.parts.try_emplace(identifier);
  if (!inserted) count_part(tally, entry->second, -1);
  const auto own = [remap](TextId id) { return remap == nullptr || id == NO_TEXT ? id : (*remap)[id]; };
  part.name_key = own(part.name_key);
  part.name_form = own(part.name_form);
  for (TextId& id : part.places) id = own(id);
  part.unions.reserve(listings.size());
  for (const UnionListing& listing : listings) {
    auto found = tally.union_numbers.find(listing.identifier);
    if (found == tally.union_numbers.end()) {
      found = tally.union_numbers
                  .emplace(std::string(listing.identifier), static_cast<std::uint32_t>(tally.unions.size()))
                  .first;
      tally.unions.emplace_back();
    }
    UnionPlace& place = tally.unions[found->second];
    if (place.listings == 0) {
      // Listed by nobody since it was last counted: its place is this one.
      place.key = own(listing.key);
      place.text = own(listing.text);
    }
    part.unions.push_back(found->second);
  }
  count_part(tally, part, 1);
  entry->second = std::move(part);
}

// The texts of `persons` met in the order of first counting: for each
// person its family name (with `names`), or its birth, death and event
// places, and after every person the places of each person's unions (with
// `!names`). meet(key, spelling) returns true once it has seen enough.
template <class Meet>
void meet_in_order(const Tally& tally, std::span<const Person> persons, bool names, Meet&& meet) {
  for (const Person& person : persons) {
    auto found = tally.parts.find(person.identifier);
    if (found == tally.parts.end()) continue;
    const PersonPart& part = found->second;
    if (names) {
      if (part.name_key != NO_TEXT && meet(part.name_key, part.name_form)) return;
      continue;
    }
    for (std::size_t i = 0; i < part.places.size(); i += 2) {
      if (meet(part.places[i], part.places[i + 1])) return;
    }
  }
  if (names) return;
  // A union listed again under its other partner comes after its first
  // listing: it never changes the order of first meeting.
  for (const Person& person : persons) {
    auto found = tally.parts.find(person.identifier);
    if (found == tally.parts.end()) continue;
    for (const std::uint32_t number : found->second.unions) {
      const UnionPlace& place = tally.unions[number];
      if (meet(place.key, place.text)) return;
    }
  }
}

// The keys of the most counted first, at most `limit`, keys of equal count
// in their order of first counting.
std::vector<TextId> most_counted(const Tally& tally, const Counts& counts, bool names,
                                 std::span<const Person> persons, std::size_t limit) {
  // The candidates: every key counted at least as often as the last one
  // shown, in groups of equal count.
  std::vector<std::pair<int, TextId>> candidates;
  for (const auto& entry : counts.by_count) {
    if (candidates.size() >= limit && entry.first < candidates.back().first) break;
    candidates.push_back(entry);
  }
  struct Group {
    std::size_t begin;
    std::size_t end;
    std::size_t wanted;            // how many of it are shown
    std::vector<TextId> met{};     // in order of first counting
  };
  std::vector<Group> groups;
  std::unordered_map<TextId, std::size_t> group_of;  // keys whose order is settled by meeting them
  std::size_t groups_left = 0;
  for (std::size_t begin = 0; begin < candidates.size() && begin < limit;) {
    std::size_t end = begin;
    while (end < candidates.size() && candidates[end].first == candidates[begin].first) ++end;
    groups.push_back(Group{begin, end, std::min(end, limit) - begin});
    if (end - begin > 1) {
      for (std::size_t i = begin; i < end; ++i) group_of.emplace(candidates[i].second, groups.size() - 1);
      ++groups_left;
    }
    begin = end;
  }
  if (groups_left > 0) {
    meet_in_order(tally, persons, names, [&](TextId key, TextId) {
      auto found = group_of.find(key);
      if (found == group_of.end()) return false;
      Group& group = groups[found->second];
      group_of.erase(found);
      group.met.push_back(key);
      if (group.met.size() == group.wanted) --groups_left;
      return groups_left == 0;
    });
  }
  std::vector<TextId> result;
  for (Group& group : groups) {
    if (group.end - group.begin == 1) {
      result.push_back(candidates[group.begin].second);
      continue;
    }
    // Keys never met (none, when the parts are those of the persons) follow
    // by number.
    std::vector<TextId> unmet;
    for (std::size_t i = group.begin; i < group.end; ++i) {
      if (group_of.contains(candidates[i].second)) unmet.push_back(candidates[i].second);
    }
    std::sort(unmet.begin(), unmet.end());
    group.met.insert(group.met.end(), unmet.begin(), unmet.end());
    result.insert(result.end(), group.met.begin(),
                  group.met.begin() + static_cast<std::ptrdiff_t>(std::min(group.wanted, group.met.size())));
  }
  return result;
}

// For each key, the spelling counted most often; on a tie, one not all in
// capitals before one all in capitals; then the spelling counted first.
std::vector<NameCount> labelled(const Tally& tally, const Counts& counts, bool names,
                                std::span<const Person> persons, const std::vector<TextId>& keys) {
  std::vector<NameCount> result;
  // Keys whose label a tie leaves to the order of first counting: the tied
  // spellings, and the entry to label.
  std::unordered_map<TextId, std::pair<std::vector<TextId>, std::size_t>> tied;
  for (const TextId key : keys) {
    const KeyCount& counted = counts.keys.at(key);
    std::vector<TextId> best;
    std::pair<int, bool> best_rank{};
    for (const auto& [form, times] : counted.forms) {
      const std::pair<int, bool> rank{times, !support::is_upper(tally.texts.text(form))};
      if (best.empty() || rank > best_rank) {
        best = {form};
        best_rank = rank;
      } else if (rank == best_rank) {
        best.push_back(form);
      }
    }
    result.push_back(NameCount{best.empty() ? tally.texts.text(key) : tally.texts.text(best.front()), counted.count});
    if (best.size() > 1) {
      std::sort(best.begin(), best.end());
      tied.emplace(key, std::pair{std::move(best), result.size() - 1});
    }
  }
  if (!tied.empty()) {
    // Spellings never met (none, when the parts are those of the persons)
    // leave the smallest number.
    for (auto& [key, entry] : tied) result[entry.second].label = tally.texts.text(entry.first.front());
    meet_in_order(tally, persons, names, [&](TextId key, TextId form) {
      auto found = tied.find(key);
      if (found == tied.end()) return false;
      const auto& [forms, entry] = found->second;
      if (!std::binary_search(forms.begin(), forms.end(), form)) return false;
      result[entry].label = tally.texts.text(form);
      tied.erase(found);
      return tied.empty();
    });
  }
  return result;
}

std::vector<NameCount> most_common(const Tally& tally, const Counts& counts, bool names,
                                   std::span<const Person> persons) {
  if (tally.limit <= 0) return {};
  return labelled(tally, counts, names, persons,
                  most_counted(tally, counts, names, persons, static_cast<std::size_t>(tally.limit)));
}

TreeOverview figures_of(const Tally& tally, std::span<const Person> persons) {
  TreeOverview overview;
  overview.person_count = static_cast<int>(persons.size());
  overview.living_count = tally.living;
  overview.family_count = static_cast<int>(tally.names.keys.size());
  if (!tally.years.empty()) {
    overview.first_year = tally.years.begin()->first;
    overview.last_year = tally.years.rbegin()->first;
  }
  overview.with_birth_date = tally.with_birth_date;
  overview.with_birth_place = tally.with_birth_place;
  overview.with_parents = tally.with_parents;
  overview.family_names = most_common(tally, tally.names, true, persons);
  overview.places = most_common(tally, tally.places, false, persons);
  overview.place_count = static_cast<int>(tally.places.keys.size());
  return overview;
}

// The parts of one consecutive slice of the persons, with texts of its own.
struct Slice {
  Texts texts;
  std::vector<PersonPart> parts;
  std::vector<UnionListing> listings;
  std::vector<std::size_t> listings_end;  // of each person's listings
};

}  // namespace

KeptOverview::KeptOverview() : tally_(std::make_unique<Tally>()) {}
KeptOverview::~KeptOverview() = default;
KeptOverview::KeptOverview(const KeptOverview& other)
    : figures_(other.figures_), tally_(std::make_unique<Tally>(*other.tally_)) {}
KeptOverview& KeptOverview::operator=(const KeptOverview& other) {
  if (this != &other) {
    figures_ = other.figures_;
    tally_ = std::make_unique<Tally>(*other.tally_);
  }
  return *this;
}
KeptOverview::KeptOverview(KeptOverview&& other) noexcept = default;
KeptOverview& KeptOverview::operator=(KeptOverview&& other) noexcept = default;

bool KeptOverview::cites_place(std::string_view key) const {
  const TextId id = tally_->texts.find(key);
  return id != NO_TEXT && tally_->places.keys.contains(id);
}

std::set<std::string> KeptOverview::place_keys() const {
  std::set<std::string> keys;
  for (const auto& [key, counted] : tally_->places.keys) keys.insert(tally_->texts.text(key));
  return keys;
}

KeptOverview count_overview(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                            const places::EventsByPerson& events, int limit) {
  // The parts are made on a few threads, slice by slice (the name and place
  // keys are most of the work), then counted in the tally.
  std::vector<Slice> slices(support::part_count(persons.size(), 4096));
  support::run_in_parts(persons.size(), slices.size(), [&](std::size_t index, std::size_t begin, std::size_t end) {
    Slice& slice = slices[index];
    Keys keys(slice.texts);
    slice.parts.reserve(end - begin);
    slice.listings_end.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      slice.parts.push_back(part_of(persons[i], graph, events, keys, slice.listings));
      slice.listings_end.push_back(slice.listings.size());
    }
  });
  KeptOverview kept;
  Tally& tally = *kept.tally_;
  tally.limit = limit;
  tally.parts.reserve(persons.size());
  std::size_t first = 0;
  for (Slice& slice : slices) {
    std::vector<TextId> remap(slice.texts.size());
    for (std::size_t id = 0; id < remap.size(); ++id) {
      remap[id] = tally.texts.of(slice.texts.text(static_cast<TextId>(id)));
    }
    std::size_t listed = 0;
    for (std::size_t i = 0; i < slice.parts.size(); ++i) {
      const std::span<const UnionListing> listings(slice.listings.data() + listed, slice.listings_end[i] - listed);
      enter(tally, persons[first + i].identifier, std::move(slice.parts[i]), listings, &remap);
      listed = slice.listings_end[i];
    }
    first += slice.parts.size();
    slice = Slice{};
  }
  tally.names.order();
  tally.places.order();
  kept.figures_ = figures_of(tally, persons);
  return kept;
}

void update_overview(KeptOverview& kept, const std::vector<std::string>& named,
                     std::span<const models::Person> records, std::span<const models::Person> persons,
                     const graph::FamilyGraph& graph, const places::EventsByPerson& events) {
  Tally& tally = *kept.tally_;
  // Every named person is taken out before any is counted again: a union
  // whose partners are both named is then counted with its current place.
  for (const std::string& identifier : named) {
    if (auto found = tally.parts.find(identifier); found != tally.parts.end()) {
      count_part(tally, found->second, -1);
      tally.parts.erase(found);
    }
  }
  Keys keys(tally.texts);
  std::vector<UnionListing> listings;
  for (const Person& person : records) {
    listings.clear();
    PersonPart part = part_of(person, graph, events, keys, listings);
    enter(tally, person.identifier, std::move(part), listings, nullptr);
  }
  kept.figures_ = figures_of(tally, persons);
}

TreeOverview compute_overview(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                              const places::EventsByPerson& events, int limit) {
  const KeptOverview kept = count_overview(persons, graph, events, limit);
  TreeOverview overview = kept.figures();
  overview.place_keys = kept.place_keys();
  return overview;
}

}  // namespace corvanthel::domain::overview
