#include "corvanthel/domain/overview.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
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
  // How many of `cited` are places of the person's own facts.
  std::uint32_t own_places = 0;
  // Key and spelling of each place cited, one after the other: of the
  // birth, the death and the events in order, then of the unions with a
  // place listed under the person, in the order of its unions; the key of
  // a union counted here carries COUNTED.
  std::vector<TextId> cited;
};

// A union's place is counted once, on its first partner, or on its second
// when the first is nobody of the list.
constexpr TextId COUNTED = TextId{1} << 31;

// The union places of `part`, one entry each: key (without COUNTED),
// spelling, counted here.
template <class Visit>
void for_each_union_place(const PersonPart& part, Visit&& visit) {
  for (std::size_t i = 2 * part.own_places; i < part.cited.size(); i += 2) {
    visit(part.cited[i] & ~COUNTED, part.cited[i + 1], (part.cited[i] & COUNTED) != 0);
  }
}

// The part of one person. is_person(identifier) tells whether someone is a
// person of the list; nullptr when that is left to settle later: a union
// listed under its second partner is then not counted here, and its place
// in `cited` is appended to `pending` with its first partner.
struct PendingUnion {
  std::size_t at;  // of the key in `cited`
  std::string_view first_partner;
};
PersonPart part_of(const Person& person, const graph::FamilyGraph& graph, const places::EventsByPerson& events,
                   Keys& keys, const std::function<bool(std::string_view)>* is_person,
                   std::vector<PendingUnion>* pending) {
  PersonPart part;
  std::tie(part.name_key, part.name_form) = keys.name(person.last_name);
  if (person.birth.date()) part.birth_year = person.birth.date()->year();
  if (person.death.date()) part.death_year = person.death.date()->year();
  const auto cite = [&](const std::optional<std::string>& text) {
    if (!text || text->empty()) return NO_TEXT;
    const auto [key, form] = keys.place(*text);
    if (key != NO_TEXT) {
      part.cited.push_back(key);
      part.cited.push_back(form);
    }
    return key;
  };
  const TextId birth_key = cite(person.birth.place());
  cite(person.death.place());
  if (const auto* own = events.get(person.identifier)) {
    for (const models::PersonEvent& event : *own) cite(event.place());
  }
  part.own_places = static_cast<std::uint32_t>(part.cited.size() / 2);
  part.living = person.vital_status == models::VitalStatus::LIVING;
  part.birth_date = person.birth.date().has_value();
  part.birth_place = birth_key != NO_TEXT;
  part.parents = !graph.parent_links().list(person.identifier).empty();
  // A union of one person with itself is listed twice under it: counted on
  // the first listing.
  std::vector<std::string_view> counted_with_itself;
  for (const models::Union& u : graph.unions().list(person.identifier)) {
    const std::optional<std::string>& text = u.start().place();
    if (!text || text->empty()) continue;
    const auto [key, form] = keys.place(*text);
    if (key == NO_TEXT) continue;
    bool counted = false;
    if (u.first_partner_identifier() == person.identifier) {
      counted = u.second_partner_identifier() != person.identifier ||
                std::find(counted_with_itself.begin(), counted_with_itself.end(), u.identifier()) ==
                    counted_with_itself.end();
      if (u.second_partner_identifier() == person.identifier) counted_with_itself.push_back(u.identifier());
    } else if (is_person != nullptr) {
      counted = !(*is_person)(u.first_partner_identifier());
    } else {
      pending->push_back(PendingUnion{part.cited.size(), u.first_partner_identifier()});
    }
    part.cited.push_back(counted ? key | COUNTED : key);
    part.cited.push_back(form);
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
  // Adds `other`, whose texts `remap` numbers in these.
  void add_all(const Counts& other, const std::vector<TextId>& remap) {
    for (const auto& [key, counted] : other.keys) {
      for (const auto& [form, times] : counted.forms) add(remap[key], remap[form], times);
    }
  }
  void order() {
    by_count.clear();
    for (const auto& [key, counted] : keys) by_count.emplace(counted.count, key);
    ordered = true;
  }
};

// The counts of some persons.
struct Totals {
  Counts names;
  Counts places;
  std::map<int, int> years;  // year, times seen
  int living = 0;
  int with_birth_date = 0;
  int with_birth_place = 0;
  int with_parents = 0;

  void add_all(const Totals& other, const std::vector<TextId>& remap) {
    names.add_all(other.names, remap);
    places.add_all(other.places, remap);
    for (const auto& [year, times] : other.years) years.try_emplace(year, 0).first->second += times;
    living += other.living;
    with_birth_date += other.with_birth_date;
    with_birth_place += other.with_birth_place;
    with_parents += other.with_parents;
  }
};

void count_year(Totals& totals, const std::optional<int>& year, int by) {
  if (!year) return;
  int& times = totals.years.try_emplace(*year, 0).first->second;
  times += by;
  if (times == 0) totals.years.erase(*year);
}

// Adds (by 1) or takes out (by -1) what a person adds.
void count_part(Totals& totals, const PersonPart& part, int by) {
  if (part.name_key != NO_TEXT) totals.names.add(part.name_key, part.name_form, by);
  count_year(totals, part.birth_year, by);
  count_year(totals, part.death_year, by);
  totals.living += part.living ? by : 0;
  totals.with_birth_date += part.birth_date ? by : 0;
  totals.with_birth_place += part.birth_place ? by : 0;
  totals.with_parents += part.parents ? by : 0;
  for (std::size_t i = 0; i < 2 * part.own_places; i += 2) totals.places.add(part.cited[i], part.cited[i + 1], by);
  for_each_union_place(part, [&](TextId key, TextId text, bool counted) {
    if (counted) totals.places.add(key, text, by);
  });
}

// The parts by identifier, in shards that threads may fill side by side.
class Parts {
 public:
  using Map = std::unordered_map<std::string, PersonPart, support::StringHash, std::equal_to<>>;
  static constexpr std::size_t SHARDS = 64;

  Parts() : shards_(SHARDS) {}
  static std::size_t shard_of(std::string_view identifier) {
    return (support::StringHash{}(identifier) >> 7) % SHARDS;
  }
  Map& shard(std::size_t index) { return shards_[index]; }
  Map& of(std::string_view identifier) { return shards_[shard_of(identifier)]; }
  const Map& of(std::string_view identifier) const { return shards_[shard_of(identifier)]; }
  const PersonPart* find(std::string_view identifier) const {
    const Map& map = of(identifier);
    auto found = map.find(identifier);
    return found == map.end() ? nullptr : &found->second;
  }

 private:
  std::vector<Map> shards_;
};

}  // namespace

namespace detail {

struct Tally {
  int limit = 8;
  Texts texts;
  Totals totals;
  Parts parts;
};

}  // namespace detail

namespace {

using detail::Tally;

// The texts of `persons` met in the order of first counting: for each
// person its family name (with `names`), or its birth, death and event
// places, and after every person the places of each person's unions (with
// `!names`). meet(key, spelling) returns true once it has seen enough.
template <class Meet>
void meet_in_order(const Tally& tally, std::span<const Person> persons, bool names, Meet&& meet) {
  for (const Person& person : persons) {
    const PersonPart* part = tally.parts.find(person.identifier);
    if (part == nullptr) continue;
    if (names) {
      if (part->name_key != NO_TEXT && meet(part->name_key, part->name_form)) return;
      continue;
    }
    for (std::size_t i = 0; i < 2 * part->own_places; i += 2) {
      if (meet(part->cited[i], part->cited[i + 1])) return;
    }
  }
  if (names) return;
  // A union listed again under its other partner comes after its first
  // listing: it never changes the order of first meeting.
  for (const Person& person : persons) {
    const PersonPart* part = tally.parts.find(person.identifier);
    if (part == nullptr) continue;
    bool enough = false;
    for_each_union_place(*part, [&](TextId key, TextId text, bool) { enough = enough || meet(key, text); });
    if (enough) return;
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
  const Totals& totals = tally.totals;
  overview.living_count = totals.living;
  overview.family_count = static_cast<int>(totals.names.keys.size());
  if (!totals.years.empty()) {
    overview.first_year = totals.years.begin()->first;
    overview.last_year = totals.years.rbegin()->first;
  }
  overview.with_birth_date = totals.with_birth_date;
  overview.with_birth_place = totals.with_birth_place;
  overview.with_parents = totals.with_parents;
  overview.family_names = most_common(tally, tally.totals.names, true, persons);
  overview.places = most_common(tally, tally.totals.places, false, persons);
  overview.place_count = static_cast<int>(totals.places.keys.size());
  return overview;
}

// The parts of one consecutive slice of the persons, with texts of its own.
struct Slice {
  Texts texts;
  Totals totals;
  std::vector<PersonPart> parts;
  std::vector<std::size_t> shards;  // of each person's part
  // The unions listed under their second partner, by person of the slice.
  std::vector<std::pair<std::size_t, PendingUnion>> pending;
  std::vector<TextId> remap;  // the slice's texts in the tally's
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
  return id != NO_TEXT && tally_->totals.places.keys.contains(id);
}

std::set<std::string> KeptOverview::place_keys() const {
  std::set<std::string> keys;
  for (const auto& [key, counted] : tally_->totals.places.keys) keys.insert(tally_->texts.text(key));
  return keys;
}

KeptOverview count_overview(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                            const places::EventsByPerson& events, int limit) {
  // 1. The parts and their counts, slice by slice on a few threads (the name
  // and place keys are most of the work), each slice with texts of its own.
  std::vector<Slice> slices(support::part_count(persons.size(), 4096));
  support::run_in_parts(persons.size(), slices.size(), [&](std::size_t index, std::size_t begin, std::size_t end) {
    Slice& slice = slices[index];
    Keys keys(slice.texts);
    slice.parts.reserve(end - begin);
    slice.shards.reserve(end - begin);
    std::vector<PendingUnion> pending;
    for (std::size_t i = begin; i < end; ++i) {
      pending.clear();
      slice.parts.push_back(part_of(persons[i], graph, events, keys, nullptr, &pending));
      count_part(slice.totals, slice.parts.back(), 1);
      slice.shards.push_back(Parts::shard_of(persons[i].identifier));
      for (const PendingUnion& union_place : pending) slice.pending.emplace_back(i - begin, union_place);
    }
  });
  // 2. The texts and counts of the slices in the tally's.
  KeptOverview kept;
  Tally& tally = *kept.tally_;
  tally.limit = limit;
  for (Slice& slice : slices) {
    slice.remap.resize(slice.texts.size());
    for (std::size_t id = 0; id < slice.remap.size(); ++id) {
      slice.remap[id] = tally.texts.of(slice.texts.text(static_cast<TextId>(id)));
    }
    tally.totals.add_all(slice.totals, slice.remap);
    slice.totals = Totals{};
  }
  const auto renumber = [](PersonPart& part, const std::vector<TextId>& remap) {
    if (part.name_key != NO_TEXT) {
      part.name_key = remap[part.name_key];
      part.name_form = remap[part.name_form];
    }
    for (TextId& id : part.cited) id = remap[id & ~COUNTED] | (id & COUNTED);
  };
  // 3. The parts in their shards, each shard filled by one thread.
  const std::size_t threads = std::min(slices.size(), Parts::SHARDS);
  support::run_in_parts(Parts::SHARDS, threads, [&](std::size_t, std::size_t first_shard, std::size_t end_shard) {
    for (std::size_t shard = first_shard; shard < end_shard; ++shard) {
      tally.parts.shard(shard).reserve(persons.size() / Parts::SHARDS + persons.size() / Parts::SHARDS / 4 + 1);
    }
    std::size_t first = 0;
    for (Slice& slice : slices) {
      for (std::size_t i = 0; i < slice.parts.size(); ++i) {
        const std::size_t shard = slice.shards[i];
        if (shard < first_shard || shard >= end_shard) continue;
        renumber(slice.parts[i], slice.remap);
        tally.parts.shard(shard).emplace(persons[first + i].identifier, std::move(slice.parts[i]));
      }
      first += slice.parts.size();
    }
  });
  // 4. A union listed under its second partner whose first partner is
  // nobody of the list is counted there (the shards are only read by then,
  // but for the part of the person listing it).
  std::vector<std::vector<std::pair<TextId, TextId>>> counted_late(threads);
  support::run_in_parts(Parts::SHARDS, threads, [&](std::size_t thread, std::size_t first_shard,
                                                    std::size_t end_shard) {
    std::size_t first = 0;
    for (Slice& slice : slices) {
      for (const auto& [i, union_place] : slice.pending) {
        const std::size_t shard = slice.shards[i];
        if (shard < first_shard || shard >= end_shard) continue;
        if (tally.parts.find(union_place.first_partner) != nullptr) continue;
        const std::string& identifier = persons[first + i].identifier;
        PersonPart& part = tally.parts.shard(shard).at(identifier);
        part.cited[union_place.at] |= COUNTED;
        counted_late[thread].emplace_back(part.cited[union_place.at] & ~COUNTED, part.cited[union_place.at + 1]);
      }
      first += slice.parts.size();
    }
  });
  for (const auto& places : counted_late) {
    for (const auto& [key, text] : places) tally.totals.places.add(key, text, 1);
  }
  slices.clear();
  tally.totals.names.order();
  tally.totals.places.order();
  kept.figures_ = figures_of(tally, persons);
  return kept;
}

void update_overview(KeptOverview& kept, const std::vector<std::string>& named,
                     std::span<const models::Person> records, std::span<const models::Person> persons,
                     const graph::FamilyGraph& graph, const places::EventsByPerson& events) {
  Tally& tally = *kept.tally_;
  for (const std::string& identifier : named) {
    Parts::Map& shard = tally.parts.of(identifier);
    if (auto found = shard.find(identifier); found != shard.end()) {
      count_part(tally.totals, found->second, -1);
      shard.erase(found);
    }
  }
  // The persons of the list now: those kept, and those counted again.
  std::unordered_set<std::string_view> counted_again;
  for (const Person& person : records) counted_again.insert(person.identifier);
  const std::function<bool(std::string_view)> is_person = [&](std::string_view identifier) {
    return counted_again.contains(identifier) || tally.parts.find(identifier) != nullptr;
  };
  Keys keys(tally.texts);
  for (const Person& person : records) {
    PersonPart part = part_of(person, graph, events, keys, &is_person, nullptr);
    Parts::Map& shard = tally.parts.of(person.identifier);
    auto [entry, inserted] = shard.try_emplace(person.identifier);
    if (!inserted) count_part(tally.totals, entry->second, -1);
    count_part(tally.totals, part, 1);
    entry->second = std::move(part);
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
