#include "corvanthel/api/family_map.hpp"

#include <algorithm>
#include <future>
#include <iterator>
#include <limits>
#include <set>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "corvanthel/api/cached_answer.hpp"
#include "corvanthel/api/graph.hpp"
#include "corvanthel/geocoding.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/local_date.hpp"
#include "corvanthel/support/parallel.hpp"

const std::vector<std::pair<corvanthel::domain::places::PlaceStatus, std::string_view>>&
corvanthel::http::EnumNames<corvanthel::domain::places::PlaceStatus>::values() {
  using corvanthel::domain::places::PlaceStatus;
  static const std::vector<std::pair<PlaceStatus, std::string_view>> table{
      {PlaceStatus::FOUND, "found"}, {PlaceStatus::NOT_FOUND, "not_found"}, {PlaceStatus::MANUAL, "manual"}};
  return table;
}

namespace corvanthel::api::family_map {

namespace models = domain::models;
using domain::chronology::BirthYears;

// ---------------------------------------------------------------------------
// Records

MapPlace MapPlace::build(std::string key, std::string label, const Place* place) {
  MapPlace result;
  result.key = std::move(key);
  result.label = std::move(label);
  if (place != nullptr) {
    result.status = place->status;
    result.query = place->query;
    result.latitude = place->latitude;
    result.longitude = place->longitude;
    result.display_name = place->display_name;
  }
  return result;
}

const http::Record<MapPlace>& MapPlace::record() {
  static const http::Record<MapPlace> table{
      "MapPlace",
      "A place of the family, with its coordinates when they are known.",
      {http::field("key", &MapPlace::key), http::field("label", &MapPlace::label),
       http::field("status", &MapPlace::status, {.required = false}),
       http::field("query", &MapPlace::query, {.required = false}),
       http::field("latitude", &MapPlace::latitude, {.required = false}),
       http::field("longitude", &MapPlace::longitude, {.required = false}),
       http::field("display_name", &MapPlace::display_name, {.required = false})}};
  return table;
}

const http::Record<MapStop>& MapStop::record() {
  static const http::Record<MapStop> table{
      "MapStop",
      "The person is at the place from the year on.",
      {http::field("year", &MapStop::year), http::field("place", &MapStop::place),
       http::field("kind", &MapStop::kind)}};
  return table;
}

const http::Record<MapPerson>& MapPerson::record() {
  static const http::Record<MapPerson> table{
      "MapPerson",
      "A person and their journey.",
      {http::field("person", &MapPerson::person), http::field("start_year", &MapPerson::start_year),
       http::field("end_year", &MapPerson::end_year),
       http::field("birth_year_estimated", &MapPerson::birth_year_estimated),
       http::field("origin", &MapPerson::origin), http::field("stops", &MapPerson::stops)}};
  return table;
}

const http::Record<MapResponse>& MapResponse::record() {
  static const http::Record<MapResponse> table{
      "MapResponse",
      "Everything the family map needs.",
      {http::field("persons", &MapResponse::persons), http::field("places", &MapResponse::places),
       http::field("unlocated_count", &MapResponse::unlocated_count,
                   {.description = "Personnes sans aucun lieu (ou sans aucune date), absentes de la carte"}),
       http::field("first_year", &MapResponse::first_year), http::field("last_year", &MapResponse::last_year)}};
  return table;
}

const http::Record<GeocodeRequest>& GeocodeRequest::record() {
  static const http::Record<GeocodeRequest> table{
      "GeocodeRequest",
      "How many places to look for in one request (each takes about one second).",
      {http::field("limit", &GeocodeRequest::limit,
                   {.required = false, .ge = 1, .le = static_cast<double>(MAXIMUM_GEOCODING_BATCH)})}};
  return table;
}

const http::Record<GeocodeResponse>& GeocodeResponse::record() {
  static const http::Record<GeocodeResponse> table{
      "GeocodeResponse",
      "The places looked for, and how many remain.",
      {http::field("places", &GeocodeResponse::places),
       http::field("pending_count", &GeocodeResponse::pending_count),
       http::field("error", &GeocodeResponse::error, {.required = false})}};
  return table;
}

const http::Record<PlaceChange>& PlaceChange::record() {
  static const http::Record<PlaceChange> table{
      "PlaceChange",
      "Coordinates placed by hand, or another text to look for.",
      {http::field("key", &PlaceChange::key),
       http::field("query", &PlaceChange::query, {.required = false, .min_length = 1, .max_length = 300}),
       http::field("latitude", &PlaceChange::latitude, {.required = false, .ge = -90, .le = 90}),
       http::field("longitude", &PlaceChange::longitude, {.required = false, .ge = -180, .le = 180})}};
  return table;
}

// ---------------------------------------------------------------------------
// Whole-profile values

namespace detail {

namespace {

int current_year() { return static_cast<int>(support::local_today().year()); }

const std::vector<models::PersonEvent>& events_of(const storage::repository::EventsByPerson& events,
                                                  std::string_view identifier) {
  static const std::vector<models::PersonEvent> none;
  const auto found = events.find(identifier);
  return found == events.end() ? none : found->second;
}

std::vector<std::string> pending_keys_of(FamilyRepository& repository, const PlaceLabels& labels) {
  const storage::repository::PlacesByKey stored = repository.all_places();
  const std::shared_ptr<const std::vector<Journey>> all_journeys = journeys(repository);

  std::unordered_map<std::string_view, std::int64_t> usage;
  std::unordered_set<std::string_view> seen;
  for (const Journey& journey : *all_journeys) {
    seen.clear();
    seen.insert(journey.origin);
    for (const domain::places::Stop& stop : journey.stops) seen.insert(stop.place_key);
    for (std::string_view key : seen) ++usage[key];
  }

  struct Pending {
    std::int64_t usage;
    std::string_view key;
  };
  std::vector<Pending> pending;
  for (const auto& [key, label] : labels) {
    if (stored.contains(key)) continue;
    const auto used = usage.find(key);
    pending.push_back(Pending{used == usage.end() ? 0 : used->second, key});
  }
  std::stable_sort(pending.begin(), pending.end(), [](const Pending& left, const Pending& right) {
    if (left.usage != right.usage) return left.usage > right.usage;
    return left.key < right.key;
  });
  std::vector<std::string> keys;
  keys.reserve(pending.size());
  for (const Pending& entry : pending) keys.emplace_back(entry.key);
  return keys;
}

}  // namespace

std::shared_ptr<const domain::places::EventsByPerson> events(FamilyRepository& repository) {
  return repository.shared_events_by_person();
}

namespace {

// The journeys of one state with what they were made from: the graph (whose
// numbers index the vectors below), the persons and the birth years (all
// three watched, not held) and the current year.
struct KeptJourneys {
  std::weak_ptr<const domain::graph::FamilyGraph> graph;
  std::weak_ptr<const std::vector<models::Person>> persons;
  std::weak_ptr<const BirthYears> years;
  int year = 0;
  std::vector<Journey> journeys;
  // By graph number: the position of the person's journey, or -1.
  std::vector<std::int32_t> by_number;
  // By graph number: the birth year the journey was made with, if any.
  std::vector<std::optional<int>> birth_years;
  // By graph number: the hash of the identifier (cached_answer::record_hash),
  // which finds a person's number in the next state's graph; and whether no
  // two are alike.
  std::vector<std::size_t> hashes;
  bool distinct = true;
  // The place labels of the state (those cached under "place_labels") and
  // their index by the graph's numbers (its own labels left empty).
  std::shared_ptr<const PlaceLabels> labels;
  domain::places::detail::IndexedLabels index;
  // By journey: year_signature of its person's birth year.
  std::vector<std::int64_t> signatures;
  // By graph number: the place of the person in the order of the persons
  // (the highest number for a person of the graph not among them).
  std::vector<std::uint32_t> positions;
};

// A birth year and its estimated flag as one number; the lowest for none.
std::int64_t year_signature(const domain::chronology::BirthYear* birth) {
  if (birth == nullptr) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(birth->year) * 2 + (birth->estimated ? 1 : 0);
}

constexpr std::int32_t NO_NUMBER = -1;

// The hashes of the graph's identifiers by number, made on a few threads.
std::vector<std::size_t> identifier_hashes(const domain::graph::FamilyGraph& graph) {
  std::vector<std::size_t> hashes(graph.person_count());
  support::run_in_parts(hashes.size(), support::part_count(hashes.size(), 16384),
                        [&](std::size_t, std::size_t begin, std::size_t end) {
                          for (std::size_t n = begin; n < end; ++n) {
                            hashes[n] = cached_answer::record_hash(
                                graph.identifier_of(static_cast<domain::graph::PersonNumber>(n)));
                          }
                        });
  return hashes;
}

bool all_distinct(std::vector<std::size_t> hashes) {
  std::sort(hashes.begin(), hashes.end());
  return std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end();
}

// Whether `hashes` holds no two alike, knowing that those outside `named`
// (sorted) are: each named one is counted, or all are sorted when many.
bool distinct_but_named(const std::vector<std::size_t>& hashes, const std::vector<std::size_t>& named) {
  if (named.size() > 16) return all_distinct(hashes);
  for (std::size_t hash : named) {
    if (std::count(hashes.begin(), hashes.end(), hash) > 1) return false;
  }
  return true;
}

// By number of `graph`: the number of the same person in the graph that
// `earlier` was made with (NO_NUMBER for a person the write names and that
// is not found). Numbers follow the storage order, where persons added come
// last and persons removed leave: both graphs are walked together, skipping
// earlier persons the write names (removed ones among them). Nothing when a
// person the write does not name is not found at its place.
std::optional<std::vector<std::int32_t>> earlier_numbers(const domain::graph::FamilyGraph& graph,
                                                         const std::vector<std::size_t>& hashes,
                                                         const KeptJourneys& earlier,
                                                         const std::vector<std::size_t>& named) {
  std::vector<std::int32_t> numbers(graph.person_count(), NO_NUMBER);
  const std::vector<std::size_t>& before = earlier.hashes;
  std::size_t next = 0;
  const auto is_named = [&named](std::size_t hash) { return std::binary_search(named.begin(), named.end(), hash); };
  for (std::size_t n = 0; n < numbers.size(); ++n) {
    const std::size_t hash = hashes[n];
    std::size_t at = next;
    while (at < before.size() && before[at] != hash && is_named(before[at])) ++at;
    if (at < before.size() && before[at] == hash) {
      numbers[n] = static_cast<std::int32_t>(at);
      next = at + 1;
    } else if (!is_named(hash)) {
      return std::nullopt;
    }
  }
  return numbers;
}

using domain::places::detail::IndexedLabels;
using domain::places::detail::LabelKey;

// The place labels of the current state and their index, from those of an
// earlier state (`labels`, `index`, numbered as `earlier_hashes`): the facts
// of the earlier persons whose identifier's hash is `named` (sorted) are
// taken away, those of `arrivals` (the current persons of these hashes, in
// the order of the persons) added. A label is the first text of its key in
// the order of the persons (`positions`, by current number): a key whose
// first person stays keeps it unless an arrival comes before; a key that
// keeps no earlier fact takes the first text added; a key whose first
// person leaves keeps its label when all its texts are one, else its first
// fact is looked for in the index, person after person. `before` gives the
// earlier number of each current one (none: the same numbers; NO_NUMBER
// for named persons alone). Nothing when the index does not fit.
// The labels' order is their order first met when made from nothing; keys
// a write brings come last.
std::optional<std::pair<std::shared_ptr<const PlaceLabels>, IndexedLabels>> follow_labels(
    const std::shared_ptr<const PlaceLabels>& labels, IndexedLabels index,
    const std::vector<std::size_t>& earlier_hashes, const std::vector<std::size_t>& hashes,
    const std::vector<std::int32_t>* before, const std::vector<std::size_t>& named,
    const std::vector<std::pair<domain::graph::PersonNumber, const models::Person*>>& arrivals,
    const std::vector<std::uint32_t>& positions, std::span<const models::Person> persons,
    const domain::graph::FamilyGraph& graph, const storage::repository::EventsByPerson& all_events) {
  using domain::graph::NO_PERSON;
  using domain::graph::PersonNumber;
  const auto is_named = [&named](std::size_t hash) { return std::binary_search(named.begin(), named.end(), hash); };
  std::vector<LabelKey>& keys = index.keys;

  // The first persons by their current numbers; unknown when named.
  std::vector<std::int32_t> after;
  if (before != nullptr) {
    after.assign(earlier_hashes.size(), NO_NUMBER);
    for (std::size_t n = 0; n < before->size(); ++n) {
      if ((*before)[n] != NO_NUMBER) after[static_cast<std::size_t>((*before)[n])] = static_cast<std::int32_t>(n);
    }
  }
  for (LabelKey& key : keys) {
    if (key.holder == NO_PERSON) continue;
    if (is_named(earlier_hashes[key.holder])) {
      key.holder = NO_PERSON;
    } else if (before != nullptr) {
      const std::int32_t now = after[key.holder];
      if (now == NO_NUMBER) return std::nullopt;
      key.holder = static_cast<PersonNumber>(now);
    }
  }

  // By key number: its facts left once the earlier ones are taken away, and
  // whether facts were added.
  struct Touched {
    std::uint32_t remaining = 0;
    bool added = false;
  };
  std::unordered_map<std::uint32_t, Touched> touched;
  for (std::size_t n = 0; n < earlier_hashes.size(); ++n) {
    if (!is_named(earlier_hashes[n])) continue;
    for (std::uint32_t f = index.offsets[n]; f < index.offsets[n + 1]; ++f) {
      --keys[index.facts[f]].count;
      touched.try_emplace(index.facts[f]);
    }
  }
  for (auto& [key, entry] : touched) entry.remaining = keys[key].count;

  std::unordered_map<std::string, std::uint32_t> numbers;
  numbers.reserve(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) numbers.emplace(keys[k].key, static_cast<std::uint32_t>(k));
  std::unordered_map<PersonNumber, std::vector<std::uint32_t>> added;
  for (const auto& [number, person] : arrivals) {
    std::vector<std::uint32_t>& own = added[number];
    for (domain::places::detail::KeyedFact& item :
         domain::places::detail::keyed_facts_of(*person, graph, events_of(all_events, person->identifier))) {
      auto [found, fresh] = numbers.try_emplace(item.key, static_cast<std::uint32_t>(keys.size()));
      const std::uint32_t key = found->second;
      if (fresh) keys.push_back(LabelKey{std::move(item.key), {}, NO_PERSON, 0, true});
      Touched& entry = touched.try_emplace(key, Touched{keys[key].count, false}).first->second;
      LabelKey& known = keys[key];
      const bool same = known.text == item.fact.place;
      if (entry.remaining == 0 && !entry.added) {
        // The first fact of a key that keeps no other.
        known.text = std::move(item.fact.place);
        known.holder = number;
        known.uniform = true;
      } else if (entry.remaining != 0 && known.holder == NO_PERSON) {
        // Its first person left: the same label if all texts are one (else
        // looked for below).
        known.uniform = known.uniform && same;
      } else {
        if (positions[number] < positions[known.holder]) {
          known.text = std::move(item.fact.place);
          known.holder = number;
        }
        known.uniform = known.uniform && same;
      }
      entry.added = true;
      ++known.count;
      own.push_back(key);
    }
  }

  // The index by the current numbers.
  std::vector<std::uint32_t> offsets(hashes.size() + 1, 0);
  for (std::size_t n = 0; n < hashes.size(); ++n) {
    std::size_t count = 0;
    if (is_named(hashes[n])) {
      const auto found = added.find(static_cast<PersonNumber>(n));
      if (found != added.end()) count = found->second.size();
    } else {
      const std::int32_t earlier = before != nullptr ? (*before)[n] : static_cast<std::int32_t>(n);
      if (earlier == NO_NUMBER) return std::nullopt;
      count = index.offsets[static_cast<std::size_t>(earlier) + 1] - index.offsets[static_cast<std::size_t>(earlier)];
    }
    offsets[n + 1] = offsets[n] + static_cast<std::uint32_t>(count);
  }
  std::vector<std::uint32_t> facts(offsets.back());
  for (std::size_t n = 0; n < hashes.size(); ++n) {
    auto to = facts.begin() + offsets[n];
    if (is_named(hashes[n])) {
      const auto found = added.find(static_cast<PersonNumber>(n));
      if (found != added.end()) std::copy(found->second.begin(), found->second.end(), to);
    } else {
      const auto earlier = static_cast<std::size_t>(before != nullptr ? (*before)[n] : static_cast<std::int32_t>(n));
      std::copy(index.facts.begin() + index.offsets[earlier], index.facts.begin() + index.offsets[earlier + 1], to);
    }
  }
  index.offsets = std::move(offsets);
  index.facts = std::move(facts);

  // The keys whose first person left and whose texts are not all one: their
  // first fact, person after person in their order (its text read again;
  // whether all texts are one is no longer known, taken as not).
  std::vector<char> unknown(keys.size(), 0);
  std::size_t unknowns = 0;
  for (const auto& [key, entry] : touched) {
    if (keys[key].count != 0 && keys[key].holder == NO_PERSON && !keys[key].uniform) {
      unknown[key] = 1;
      ++unknowns;
    }
  }
  if (unknowns != 0) {
    std::vector<PersonNumber> order(persons.size(), NO_PERSON);
    for (std::size_t n = 0; n < positions.size(); ++n) {
      if (positions[n] < order.size()) order[positions[n]] = static_cast<PersonNumber>(n);
    }
    for (std::size_t place = 0; place < order.size() && unknowns != 0; ++place) {
      const PersonNumber number = order[place];
      if (number == NO_PERSON) continue;
      for (std::uint32_t f = index.offsets[number]; f < index.offsets[number + 1]; ++f) {
        const std::uint32_t key = index.facts[f];
        if (unknown[key] == 0) continue;
        unknown[key] = 0;
        --unknowns;
        const models::Person& person = persons[place];
        std::vector<domain::places::detail::KeyedFact> own =
            domain::places::detail::keyed_facts_of(person, graph, events_of(all_events, person.identifier));
        const std::size_t at = f - index.offsets[number];
        if (at >= own.size() || own[at].key != keys[key].key) return std::nullopt;
        keys[key].text = std::move(own[at].fact.place);
        keys[key].holder = number;
        keys[key].uniform = false;
      }
    }
    if (unknowns != 0) return std::nullopt;
  }

  // The labels: the same value when no key comes or goes and none takes
  // another text.
  std::vector<std::pair<std::uint32_t, bool>> relabelled;  // key, kept
  for (const auto& [key, entry] : touched) {
    const LabelKey& known = keys[key];
    const std::string* label = labels->get(known.key);
    if (known.count == 0) {
      if (label != nullptr) relabelled.emplace_back(key, false);
    } else if (label == nullptr || *label != domain::places::clean_place_text(known.text)) {
      relabelled.emplace_back(key, true);
    }
  }
  std::shared_ptr<const PlaceLabels> result = labels;
  if (!relabelled.empty()) {
    // In the order of the keys, for the same order in every run.
    std::sort(relabelled.begin(), relabelled.end());
    PlaceLabels changed = *labels;
    for (const auto& [key, kept] : relabelled) {
      if (kept) {
        changed.assign(keys[key].key, domain::places::clean_place_text(keys[key].text));
      } else {
        changed.erase(keys[key].key);
      }
    }
    result = std::make_shared<const PlaceLabels>(std::move(changed));
  }

  return std::pair{std::move(result), std::move(index)};
}

// The journeys after writes that changed nothing a journey or a label is
// made of but the events of the persons they name (`named`, the sorted
// hashes of their identifiers): the graph, the persons and the birth years
// are the very values `previous` was made from, so that its numbers and
// the persons' order stay. The persons of those hashes have their journeys
// made again, in place, and their facts counted again for the labels
// (follow_labels); every other journey stays as it is. Nothing when
// `previous` was made from other values (it is then left untouched);
// else `previous` is taken apart.
std::optional<KeptJourneys> journeys_after_event_writes(
    FamilyRepository& repository, KeptJourneys& previous, const std::vector<std::size_t>& named,
    const std::shared_ptr<const domain::graph::FamilyGraph>& graph,
    const std::shared_ptr<const std::vector<models::Person>>& persons, const std::shared_ptr<const BirthYears>& years,
    const storage::repository::EventsByPerson& all_events) {
  using domain::graph::PersonNumber;
  if (previous.graph.lock() != graph || previous.persons.lock() != persons || previous.years.lock() != years) {
    return std::nullopt;
  }
  if (!previous.distinct || previous.labels == nullptr || !previous.index.numbered ||
      previous.positions.size() != graph->person_count() || previous.hashes.size() != graph->person_count()) {
    return std::nullopt;
  }
  // Every journey has its person's number (none is left out of the index).
  const auto numbered = std::count_if(previous.by_number.begin(), previous.by_number.end(),
                                      [](std::int32_t at) { return at >= 0; });
  if (static_cast<std::size_t>(numbered) != previous.journeys.size()) return std::nullopt;
  // The persons of the named hashes, in the order of the persons.
  struct Named {
    std::uint32_t position;
    PersonNumber number;
    std::optional<Journey> journey;
  };
  std::vector<Named> again;
  for (std::size_t n = 0; n < previous.hashes.size(); ++n) {
    if (!std::binary_search(named.begin(), named.end(), previous.hashes[n])) continue;
    if (previous.positions[n] >= persons->size()) return std::nullopt;
    again.push_back(Named{previous.positions[n], static_cast<PersonNumber>(n), std::nullopt});
  }
  std::sort(again.begin(), again.end(),
            [](const Named& left, const Named& right) { return left.position < right.position; });

  KeptJourneys kept = std::move(previous);
  std::vector<std::pair<PersonNumber, const models::Person*>> arrivals;
  arrivals.reserve(again.size());
  bool moved = false;  // a journey comes or goes
  for (Named& entry : again) {
    const models::Person& person = (*persons)[entry.position];
    arrivals.emplace_back(entry.number, &person);
    entry.journey = domain::places::detail::journey_of(
        person, domain::places::detail::keyed_facts_of(person, *graph, events_of(all_events, person.identifier)),
        kept.birth_years[entry.number], kept.year);
    moved = moved || entry.journey.has_value() != (kept.by_number[entry.number] >= 0);
  }
  if (!moved) {
    for (Named& entry : again) {
      if (entry.journey) kept.journeys[static_cast<std::size_t>(kept.by_number[entry.number])] = std::move(*entry.journey);
    }
  } else {
    // The journeys in the order of their persons, the named ones put in,
    // taken out or replaced at their places.
    std::vector<PersonNumber> owners(kept.journeys.size(), domain::graph::NO_PERSON);
    for (std::size_t n = 0; n < kept.by_number.size(); ++n) {
      if (kept.by_number[n] >= 0) owners[static_cast<std::size_t>(kept.by_number[n])] = static_cast<PersonNumber>(n);
    }
    std::vector<Journey> journeys;
    std::vector<std::int64_t> signatures;
    journeys.reserve(kept.journeys.size() + again.size());
    signatures.reserve(journeys.capacity());
    std::fill(kept.by_number.begin(), kept.by_number.end(), -1);
    const auto place = [&](PersonNumber number, Journey journey, std::int64_t signature) {
      kept.by_number[number] = static_cast<std::int32_t>(journeys.size());
      journeys.push_back(std::move(journey));
      signatures.push_back(signature);
    };
    std::size_t next = 0;
    const auto place_named_before = [&](std::uint32_t position) {
      for (; next < again.size() && again[next].position < position; ++next) {
        Named& entry = again[next];
        if (!entry.journey) continue;
        const std::int64_t signature = year_signature(years->get((*persons)[entry.position].identifier));
        place(entry.number, std::move(*entry.journey), signature);
      }
    };
    for (std::size_t j = 0; j < kept.journeys.size(); ++j) {
      const PersonNumber owner = owners[j];
      place_named_before(kept.positions[owner]);
      if (next < again.size() && again[next].number == owner) continue;  // placed again, or gone
      place(owner, std::move(kept.journeys[j]), kept.signatures[j]);
    }
    place_named_before(std::numeric_limits<std::uint32_t>::max());
    kept.journeys = std::move(journeys);
    kept.signatures = std::move(signatures);
  }

  std::optional<std::pair<std::shared_ptr<const PlaceLabels>, IndexedLabels>> followed =
      follow_labels(kept.labels, std::move(kept.index), kept.hashes, kept.hashes, nullptr, named, arrivals,
                    kept.positions, *persons, *graph, all_events);
  if (followed) {
    kept.index = std::move(followed->second);
  } else {
    kept.index = domain::places::detail::indexed_place_labels(*persons, *graph, all_events);
    followed.emplace(std::make_shared<const PlaceLabels>(std::move(kept.index.labels)), IndexedLabels{});
    kept.index.labels = PlaceLabels();
  }
  kept.labels = repository.cached("place_labels", [&] { return followed->first; });
  return kept;
}

// The journeys of the current state; `previous`, when given, holds those of
// an earlier state whose year is the current one, and a person outside
// `touched` (every person the writes since name) whose birth year is the
// same keeps its earlier journey (none included): a journey is made of
// nothing but the person's record, the person's unions in the graph, the
// person's events and the birth year, and a write that changes a record,
// an event or a union names its persons (both partners of a union, those
// of the unions a removal takes along). A new graph numbers the persons
// anew: the earlier journeys are found by the persons' earlier numbers.
KeptJourneys make_journeys(FamilyRepository& repository, KeptJourneys* previous,
                           const std::set<std::string, std::less<>>& touched) {
  KeptJourneys kept;
  const std::shared_ptr<const domain::graph::FamilyGraph> shared_graph = repository.shared_graph();
  kept.graph = shared_graph;
  const domain::graph::FamilyGraph& graph = *shared_graph;
  const std::shared_ptr<const domain::places::EventsByPerson> all_events = events(repository);
  const std::shared_ptr<const std::vector<models::Person>> persons = repository.shared_persons();
  kept.persons = persons;

  // By number of this graph, the earlier number of each person kept (none
  // when the graph is the earlier one: the same numbers).
  std::optional<std::vector<std::int32_t>> earlier;
  std::vector<std::size_t> named;
  if (previous != nullptr) {
    named = cached_answer::sorted_hashes(std::vector<std::string_view>(touched.begin(), touched.end()));
    const std::shared_ptr<const BirthYears> years = graph::whole_graph_years(repository);
    if (std::optional<KeptJourneys> followed =
            journeys_after_event_writes(repository, *previous, named, shared_graph, persons, years, *all_events)) {
      return std::move(*followed);
    }
    if (previous->graph.lock() == shared_graph) {
      kept.hashes = previous->hashes;
      kept.distinct = previous->distinct;
    } else if (previous->distinct) {
      kept.hashes = identifier_hashes(graph);
      earlier = earlier_numbers(graph, kept.hashes, *previous, named);
      if (earlier) {
        kept.distinct = distinct_but_named(kept.hashes, named);
      } else {
        previous = nullptr;
      }
    } else {
      previous = nullptr;
    }
  }

  // Whoever needs the journeys needs the place labels too (the map, the
  // geocoding batches), and both come from the same shared values: they are
  // brought up to date from the earlier ones below when they can be, else
  // made on a thread of their own meanwhile.
  const bool follow = previous != nullptr && previous->labels != nullptr && previous->index.numbered;
  const auto make_labels = [&] { return domain::places::detail::indexed_place_labels(*persons, graph, *all_events); };
  std::future<IndexedLabels> pending_labels;
  if (!follow) {
    try {
      pending_labels = std::async(std::launch::async, make_labels);
    } catch (const std::system_error&) {
      // No thread to be had: the labels are made on this one, below.
    }
  }

  // The birth years are asked for first when journeys are kept (they tell
  // which ones); else the located facts of each person and their place keys
  // (most of the work, no birth year needed) are made on a few threads, in
  // consecutive slices of the persons, while this one asks for the years.
  const std::size_t parts = support::part_count(persons->size(), 4096);
  std::vector<std::vector<domain::places::detail::KeyedFact>> facts;
  std::future<void> pending_facts;
  if (previous == nullptr) {
    facts.resize(persons->size());
    const auto make_facts = [&] {
      kept.hashes = identifier_hashes(graph);
      kept.distinct = all_distinct(kept.hashes);
      support::run_in_parts(persons->size(), parts, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          const models::Person& person = (*persons)[i];
          facts[i] = domain::places::detail::keyed_facts_of(person, graph, events_of(*all_events, person.identifier));
        }
      });
    };
    try {
      pending_facts = std::async(std::launch::async, make_facts);
    } catch (const std::system_error&) {
      // No thread to be had: the facts are made on this one.
      make_facts();
    }
  }
  // (A future of std::async waits for its task when destroyed, an error of
  // this thread included.)
  const std::shared_ptr<const BirthYears> years = graph::whole_graph_years(repository);
  kept.years = years;
  if (pending_facts.valid()) pending_facts.get();
  kept.year = previous != nullptr ? previous->year : current_year();

  // Each person's journey depends on nothing but shared read-only values:
  // consecutive slices of the persons are done on a few threads, then
  // joined in the order of the persons.
  struct Slice {
    std::vector<Journey> journeys;
    std::vector<std::int64_t> signatures;
    std::vector<domain::graph::PersonNumber> numbers;
    std::vector<std::pair<domain::graph::PersonNumber, std::optional<int>>> birth_years;
    // The persons whose facts are counted again for the labels.
    std::vector<std::pair<domain::graph::PersonNumber, const models::Person*>> arrivals;
    bool numbered = true;
  };
  // By graph number, the place of the person in the order of the persons.
  std::vector<std::uint32_t> positions(graph.person_count(), std::numeric_limits<std::uint32_t>::max());
  std::vector<Slice> slices(parts);
  support::run_in_parts(persons->size(), parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
    Slice& slice = slices[part];
    for (std::size_t i = begin; i < end; ++i) {
      const models::Person& person = (*persons)[i];
      const domain::graph::PersonNumber number = graph.number_of(person.identifier);
      const domain::chronology::BirthYear* birth = years->get(person.identifier);
      std::optional<int> birth_year;
      if (birth != nullptr) birth_year = birth->year;
      std::optional<Journey> journey;
      bool made = false;
      if (previous != nullptr && number != domain::graph::NO_PERSON && !touched.contains(person.identifier)) {
        const std::int32_t before = earlier ? (*earlier)[number] : static_cast<std::int32_t>(number);
        if (before != NO_NUMBER && previous->birth_years[static_cast<std::size_t>(before)] == birth_year) {
          const std::int32_t at = previous->by_number[static_cast<std::size_t>(before)];
          if (at >= 0) journey = std::move(previous->journeys[static_cast<std::size_t>(at)]);
          made = true;
        }
      }
      if (!made) {
        std::vector<domain::places::detail::KeyedFact> own =
            previous == nullptr ? std::move(facts[i])
                                : domain::places::detail::keyed_facts_of(person, graph,
                                                                         events_of(*all_events, person.identifier));
        journey = domain::places::detail::journey_of(person, std::move(own), birth_year, kept.year);
      }
      if (number != domain::graph::NO_PERSON) {
        slice.birth_years.emplace_back(number, birth_year);
        positions[number] = static_cast<std::uint32_t>(i);
      }
      if (follow) {
        if (number == domain::graph::NO_PERSON) {
          slice.numbered = false;
        } else {
          if (std::binary_search(named.begin(), named.end(), kept.hashes[number])) {
            slice.arrivals.emplace_back(number, &person);
          }
        }
      }
      if (journey) {
        slice.journeys.push_back(std::move(*journey));
        slice.signatures.push_back(year_signature(birth));
        slice.numbers.push_back(number);
      }
    }
  });
  std::size_t count = 0;
  for (const Slice& slice : slices) count += slice.journeys.size();
  kept.journeys.reserve(count);
  kept.signatures.reserve(count);
  kept.by_number.assign(graph.person_count(), -1);
  kept.birth_years.assign(graph.person_count(), std::nullopt);
  for (Slice& slice : slices) {
    for (const auto& [number, birth_year] : slice.birth_years) kept.birth_years[number] = birth_year;
    for (std::size_t i = 0; i < slice.journeys.size(); ++i) {
      if (slice.numbers[i] != domain::graph::NO_PERSON) {
        kept.by_number[slice.numbers[i]] = static_cast<std::int32_t>(kept.journeys.size());
      }
      kept.journeys.push_back(std::move(slice.journeys[i]));
      kept.signatures.push_back(slice.signatures[i]);
    }
  }

  std::optional<std::pair<std::shared_ptr<const PlaceLabels>, IndexedLabels>> followed;
  if (follow) {
    std::vector<std::pair<domain::graph::PersonNumber, const models::Person*>> arrivals;
    bool numbered = true;
    for (const Slice& slice : slices) {
      arrivals.insert(arrivals.end(), slice.arrivals.begin(), slice.arrivals.end());
      numbered = numbered && slice.numbered;
    }
    if (numbered) {
      followed = follow_labels(previous->labels, std::move(previous->index), previous->hashes, kept.hashes,
                               earlier ? &*earlier : nullptr, named, arrivals, positions, *persons, graph,
                               *all_events);
    }
  }
  if (followed) {
    kept.index = std::move(followed->second);
  } else {
    kept.index = pending_labels.valid() ? pending_labels.get() : make_labels();
    followed.emplace(std::make_shared<const PlaceLabels>(std::move(kept.index.labels)), IndexedLabels{});
    kept.index.labels = PlaceLabels();
  }
  // Made from the very persons, graph and events that the labels' own
  // computation reads (one state, under the lock this thread holds); the
  // labels already kept for the state, when there are, have the same keys
  // and labels.
  kept.labels = repository.cached("place_labels", [&] { return followed->first; });
  kept.positions = std::move(positions);
  return kept;
}

}  // namespace

namespace {

std::shared_ptr<const KeptJourneys> kept_journeys(FamilyRepository& repository) {
  return repository.cached(
      "journeys", [&repository] { return make_journeys(repository, nullptr, {}); },
      [&repository](std::shared_ptr<const KeptJourneys>& previous,
                    const storage::repository::StateChanges& changes) -> std::shared_ptr<const KeptJourneys> {
        // Kept journeys need the same current year.
        if (previous->year != current_year()) return nullptr;
        // Every person named: a write names at most the persons of its 4 096 rows.
        const auto touched = changes.persons_named(std::numeric_limits<std::size_t>::max());
        KeptJourneys earlier = FamilyRepository::take_cached(previous);
        return std::make_shared<const KeptJourneys>(make_journeys(repository, &earlier, *touched));
      });
}

}  // namespace

std::shared_ptr<const std::vector<Journey>> journeys(FamilyRepository& repository) {
  const std::shared_ptr<const KeptJourneys> kept = kept_journeys(repository);
  return std::shared_ptr<const std::vector<Journey>>(kept, &kept->journeys);
}

std::shared_ptr<const PlaceLabels> labels(FamilyRepository& repository) {
  return repository.cached("place_labels", [&repository] {
    const std::shared_ptr<const std::vector<models::Person>> persons = repository.shared_persons();
    const std::shared_ptr<const domain::graph::FamilyGraph> graph = repository.shared_graph();
    return domain::places::place_labels(*persons, *graph, *events(repository));
  });
}

bool is_estimated(const BirthYears& years, std::string_view identifier) {
  const domain::chronology::BirthYear* entry = years.get(identifier);
  return entry != nullptr && entry->estimated;
}

namespace {

// What the whole map is made of, read from the repository and its cache, with
// the places already in label order.
struct WholeMap {
  std::shared_ptr<const KeptJourneys> kept;
  std::shared_ptr<const std::vector<Journey>> journeys;
  std::shared_ptr<const std::vector<models::Person>> persons;
  std::shared_ptr<const BirthYears> years;
  std::vector<std::pair<const Journey*, const models::Person*>> shown;
  std::vector<MapPlace> places;

  explicit WholeMap(FamilyRepository& repository)
      : kept(kept_journeys(repository)), journeys(kept, &kept->journeys) {
    const std::shared_ptr<const PlaceLabels> place_labels = labels(repository);
    const storage::repository::PlacesByKey stored = repository.all_places();
    years = graph::whole_graph_years(repository);
    persons = repository.shared_persons();
    // The journeys are made in the order of the persons, one at most per
    // person: each one's person is found walking both lists together.
    shown.reserve(journeys->size());
    std::size_t next = 0;
    for (const Journey& journey : *journeys) {
      while (next < persons->size() && (*persons)[next].identifier != journey.person_identifier) ++next;
      if (next == persons->size()) break;
      shown.emplace_back(&journey, &(*persons)[next]);
      ++next;
    }
    if (shown.size() != journeys->size()) {
      // Only a commit of another connection between the reads could leave a
      // journey out of step with the persons (that answer is then not kept,
      // the state having moved): each journey's person is then looked for
      // by identifier, and a journey without one is left out.
      shown.clear();
      std::unordered_map<std::string_view, const models::Person*> by_identifier;
      by_identifier.reserve(persons->size());
      for (const models::Person& person : *persons) by_identifier.emplace(person.identifier, &person);
      for (const Journey& journey : *journeys) {
        const auto found = by_identifier.find(journey.person_identifier);
        if (found != by_identifier.end()) shown.emplace_back(&journey, found->second);
      }
    }

    places.reserve(place_labels->size());
    for (const auto& [key, label] : *place_labels) {
      const auto found = stored.find(key);
      places.push_back(MapPlace::build(key, label, found == stored.end() ? nullptr : &found->second));
    }
    // By label, code point by code point; keys never share a label.
    std::stable_sort(places.begin(), places.end(),
                     [](const MapPlace& left, const MapPlace& right) { return left.label < right.label; });
  }

  MapPerson person(std::size_t index, std::string_view base_url) const {
    const Journey& journey = *shown[index].first;
    MapPerson entry;
    entry.person = schemas::PersonSummary::from_domain(*shown[index].second, base_url);
    entry.start_year = journey.start_year;
    entry.end_year = journey.end_year;
    entry.birth_year_estimated = is_estimated(*years, journey.person_identifier);
    entry.origin = journey.origin;
    entry.stops.reserve(journey.stops.size());
    for (const domain::places::Stop& stop : journey.stops) {
      entry.stops.push_back(MapStop{stop.year, stop.place_key, stop.kind});
    }
    return entry;
  }

  // The answer from the end of its persons on:
  // `],"places":[...],"unlocated_count":...,"first_year":...,"last_year":...}`.
  std::string rest_json() const {
    const cached_answer::JsonParts place_parts = cached_answer::json_items(places);
    std::string text;
    text.reserve(cached_answer::joined_size(place_parts) + 128);
    // The writer of the whole answer, the persons' array already open.
    http::JsonWriter writer(text);
    writer.begin_object().key("persons").begin_array();
    const std::size_t opening = text.size();
    writer.end_array().key("places");
    cached_answer::write_json_array(writer, place_parts);
    write_counts(writer);
    writer.end_object();
    return text.substr(opening);
  }

  void write_counts(http::JsonWriter& writer) const {
    writer.key("unlocated_count").integer(unlocated_count());
    writer.key("first_year");
    http::Codec<std::optional<std::int64_t>>::write(first_year(), writer);
    writer.key("last_year");
    http::Codec<std::optional<std::int64_t>>::write(last_year(), writer);
  }

  // The persons without a journey, and the span of the journeys.
  std::int64_t unlocated_count() const {
    return static_cast<std::int64_t>(persons->size()) - static_cast<std::int64_t>(shown.size());
  }
  std::optional<std::int64_t> first_year() const {
    std::optional<std::int64_t> first;
    for (const auto& [journey, person] : shown) {
      if (!first || journey->start_year < *first) first = journey->start_year;
    }
    return first;
  }
  std::optional<std::int64_t> last_year() const {
    std::optional<std::int64_t> last;
    for (const auto& [journey, person] : shown) {
      if (!last || journey->end_year > *last) last = journey->end_year;
    }
    return last;
  }
};

}  // namespace

MapResponse build_map_response(FamilyRepository& repository, std::string_view base_url) {
  WholeMap whole(repository);
  MapResponse response;
  response.persons.reserve(whole.shown.size());
  for (std::size_t i = 0; i < whole.shown.size(); ++i) response.persons.push_back(whole.person(i, base_url));
  response.unlocated_count = whole.unlocated_count();
  response.first_year = whole.first_year();
  response.last_year = whole.last_year();
  response.places = std::move(whole.places);
  return response;
}

std::string map_response_json(FamilyRepository& repository, std::string_view base_url) {
  // The same text as MapResponse written through its record, the persons
  // written on several threads without holding them all as records.
  const WholeMap whole(repository);
  const cached_answer::JsonParts persons =
      cached_answer::json_items(whole.shown.size(), [&](std::size_t i) { return whole.person(i, base_url); });
  const cached_answer::JsonParts places = cached_answer::json_items(whole.places);
  std::string text;
  text.reserve(cached_answer::joined_size(persons) + cached_answer::joined_size(places) + 128);
  http::JsonWriter writer(text);
  writer.begin_object().key("persons");
  cached_answer::write_json_array(writer, persons);
  writer.key("places");
  cached_answer::write_json_array(writer, places);
  whole.write_counts(writer);
  writer.end_object();
  return text;
}

namespace {

// The whole map's answer as deflated pieces: the opening, the persons'
// entries in runs (cached_answer::deflated_runs), then the places and the
// counts, written again at every state (the labels and the places looked
// for change with the journeys). With the runs, what each entry was made
// from besides its person's record and journey: the birth year and its
// estimated flag (a signature per entry); and the current year of the
// journeys.
struct MapAnswer {
  cached_answer::SharedPiece opening;
  cached_answer::DeflatedRuns persons;
  // By entry, in the order of persons.hashes: year_signature of the birth
  // year the entry was written with.
  std::vector<std::int64_t> signatures;
  std::vector<cached_answer::SharedPiece> rest;
  int year = 0;

  std::vector<const cached_answer::DeflatedPiece*> pieces() const {
    std::vector<const cached_answer::DeflatedPiece*> result;
    result.reserve(persons.runs.size() + rest.size() + 1);
    result.push_back(opening.get());
    for (const cached_answer::RecordsRun& run : persons.runs) result.push_back(run.piece.get());
    for (const auto& piece : rest) result.push_back(piece.get());
    return result;
  }
};

// The entries of the earlier answer and of this one that hold the same
// person, found by the hashes of their identifiers. The lists keep the
// persons' order but for the persons a write names (moved, added or
// removed) and those who gain or lose a journey: both lists are walked
// together, skipping earlier entries of named persons, and an entry not
// found at its place is looked for in the whole earlier list. Gives the
// hashes (sorted) of the entries not named whose earlier entry is missing
// or was written with another birth year (`changed`), and of those missing
// alone (`arrived`).
struct EntryChanges {
  std::vector<std::size_t> changed;
  std::vector<std::size_t> arrived;
};

EntryChanges entry_changes(const MapAnswer& previous, const std::vector<std::size_t>& hashes,
                           const std::vector<std::int64_t>& signatures, const std::vector<std::size_t>& named) {
  EntryChanges result;
  const std::vector<std::size_t>& before = previous.persons.hashes;
  const auto is_named = [&named](std::size_t hash) { return std::binary_search(named.begin(), named.end(), hash); };
  std::vector<char> used(before.size(), 0);
  std::unordered_map<std::size_t, std::size_t> positions;
  std::size_t next = 0;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const std::size_t hash = hashes[i];
    if (is_named(hash)) continue;
    std::size_t at = next;
    while (at < before.size() && before[at] != hash && is_named(before[at])) ++at;
    if (at >= before.size() || before[at] != hash || used[at] != 0) {
      if (positions.empty()) {
        positions.reserve(before.size());
        for (std::size_t j = 0; j < before.size(); ++j) positions.emplace(before[j], j);
      }
      const auto found = positions.find(hash);
      at = found == positions.end() || used[found->second] != 0 ? before.size() : found->second;
    }
    if (at == before.size()) {
      result.changed.push_back(hash);
      result.arrived.push_back(hash);
      continue;
    }
    used[at] = 1;
    next = std::max(next, at + 1);
    if (previous.signatures[at] != signatures[i]) result.changed.push_back(hash);
  }
  std::sort(result.changed.begin(), result.changed.end());
  std::sort(result.arrived.begin(), result.arrived.end());
  return result;
}

// The answer of the current state; the runs of `previous` that hold none of
// the `named` persons (sorted hashes) nor of those whose birth year changed
// are taken as they are.
std::shared_ptr<const MapAnswer> make_map_answer(FamilyRepository& repository, std::string_view base_url,
                                                 const MapAnswer* previous, const std::vector<std::size_t>& named) {
  const WholeMap whole(repository);
  auto answer = std::make_shared<MapAnswer>();
  answer->year = whole.kept->year;
  if (previous != nullptr) {
    answer->opening = previous->opening;
  } else {
    std::string opening;
    http::JsonWriter(opening).begin_object().key("persons").begin_array();
    answer->opening = std::make_shared<const cached_answer::DeflatedPiece>(cached_answer::deflate_piece(opening));
  }
  std::vector<std::size_t> hashes(whole.shown.size());
  answer->signatures.resize(whole.shown.size());
  support::run_in_parts(hashes.size(), support::part_count(hashes.size(), 16384),
                        [&](std::size_t, std::size_t begin, std::size_t end) {
                          for (std::size_t i = begin; i < end; ++i) {
                            const std::string& identifier = whole.shown[i].second->identifier;
                            hashes[i] = cached_answer::record_hash(identifier);
                            // The journeys' own, when each one is shown.
                            answer->signatures[i] = whole.shown.size() == whole.journeys->size()
                                                        ? whole.kept->signatures[i]
                                                        : year_signature(whole.years->get(identifier));
                          }
                        });
  std::vector<std::size_t> changed;
  if (previous != nullptr) {
    EntryChanges entries = entry_changes(*previous, hashes, answer->signatures, named);
    std::set_union(named.begin(), named.end(), entries.changed.begin(), entries.changed.end(),
                   std::back_inserter(changed));
    // The entries found in the earlier answer are of distinct persons; the
    // others may bring a hash already there, and then no run is kept.
    std::vector<std::size_t> unmatched;
    std::set_union(named.begin(), named.end(), entries.arrived.begin(), entries.arrived.end(),
                   std::back_inserter(unmatched));
    if (!distinct_but_named(hashes, unmatched)) {
      previous = nullptr;
      changed.clear();
    }
  }
  answer->persons = cached_answer::deflated_runs(std::move(hashes), previous != nullptr ? &previous->persons : nullptr,
                                                 changed, [&](std::size_t i, std::string& text) {
                                                   http::JsonWriter writer(text);
                                                   http::Codec<MapPerson>::write(whole.person(i, base_url), writer);
                                                 });
  // Taken from the earlier answer by deflated_runs, checked above.
  if (previous != nullptr) answer->persons.distinct = true;
  answer->rest = cached_answer::deflate_in_pieces(whole.rest_json());
  return answer;
}

// An entry of the map is made of the person's record, journey and birth
// year estimate alone (see make_journeys for the journey). After a write
// that names few persons, the runs holding none of them nor any person
// whose birth year changed are kept: persons added or removed, or gaining or
// losing a journey, change the runs that hold them (deflated_runs).
std::shared_ptr<const MapAnswer> whole_map_answer(FamilyRepository& repository, const std::string& base_url) {
  return repository.cached(
      "map_response:" + base_url, [&] { return make_map_answer(repository, base_url, nullptr, {}); },
      [&](std::shared_ptr<const MapAnswer>& previous,
          const storage::repository::StateChanges& changes) -> std::shared_ptr<const MapAnswer> {
        if (!previous->persons.distinct) return nullptr;
        const auto names = changes.persons_named(cached_answer::MOST_RECORDS_WRITTEN);
        if (!names) return nullptr;
        if (kept_journeys(repository)->year != previous->year) return nullptr;
        return make_map_answer(repository, base_url, previous.get(),
                               cached_answer::sorted_hashes({names->begin(), names->end()}));
      });
}

}  // namespace

std::vector<std::string> pending_keys(FamilyRepository& repository) {
  return pending_keys_of(repository, *labels(repository));
}

Place look_up(geocoding::Geocoder& geocoder, const std::string& key, const std::string& label,
              const std::string& text, const std::optional<std::string>& query) {
  for (const std::string& candidate : domain::places::geocoding_queries(text)) {
    if (std::optional<geocoding::GeocodeResult> result = geocoder.search(candidate)) {
      return Place{key, label, PlaceStatus::FOUND, query, result->latitude, result->longitude,
                   std::move(result->display_name)};
    }
  }
  return Place{key, label, PlaceStatus::NOT_FOUND, query};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Routes

http::Response read_map(FamilyRepository& repository, const std::string& base_url, const http::Request& request) {
  return cached_answer::pieces_answer(detail::whole_map_answer(repository, base_url)->pieces(), request);
}

GeocodeResponse geocode_places(FamilyRepository& repository, geocoding::Geocoder& geocoder,
                               const GeocodeRequest& request) {
  // The journeys first: the labels are made beside them. The pending keys
  // are taken from these very labels, so that every key has its label even
  // when the tree changes during the batch.
  detail::journeys(repository);
  const std::shared_ptr<const PlaceLabels> place_labels = detail::labels(repository);
  const std::vector<std::string> pending = detail::pending_keys_of(repository, *place_labels);

  GeocodeResponse response;
  const std::size_t count = std::min(pending.size(), static_cast<std::size_t>(std::max<std::int64_t>(request.limit, 0)));
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& key = pending[i];
    const std::string& label = place_labels->at(key);
    Place place;
    try {
      place = detail::look_up(geocoder, key, label, label, std::nullopt);
    } catch (const geocoding::GeocodingError& error) {
      response.error = std::string(SERVICE_FAILURE) + error.what();
      break;
    }
    const Place saved = repository.save_place(place);
    response.places.push_back(MapPlace::build(key, label, &saved));
  }
  if (response.error && response.places.empty()) throw http::HttpError(503, *response.error);
  response.pending_count = static_cast<std::int64_t>(pending.size() - response.places.size());
  return response;
}

MapPlace update_place(FamilyRepository& repository, geocoding::Geocoder& geocoder, const PlaceChange& change) {
  const std::shared_ptr<const PlaceLabels> place_labels = detail::labels(repository);
  const auto found = place_labels->find(change.key);
  if (found == place_labels->end()) throw support::NotFoundError(change.key);
  const std::string& label = found->second;

  if (change.latitude.has_value() != change.longitude.has_value()) {
    throw http::HttpError(422, std::string(COORDINATES_TOGETHER));
  }
  Place place;
  if (change.latitude) {
    place = Place{change.key, label, PlaceStatus::MANUAL, change.query, change.latitude, change.longitude};
  } else if (change.query) {
    try {
      place = detail::look_up(geocoder, change.key, label, *change.query, change.query);
    } catch (const geocoding::GeocodingError& error) {
      throw http::HttpError(503, std::string(SERVICE_FAILURE) + error.what());
    }
  } else {
    throw http::HttpError(422, std::string(NOTHING_TO_DO));
  }
  const Place saved = repository.save_place(place);
  return MapPlace::build(change.key, label, &saved);
}

http::Router router(const dependencies::ApplicationState& state) {
  http::Router result(std::string(dependencies::PROFILE_PREFIX) + "/map", {"carte"});
  result
      .add({.method = "GET",
            .path = "",
            .name = "read_map",
            .description = "Return the journeys of the persons and the places of the family (cached until the "
                           "next write).",
            .handler =
                [](http::RequestContext& context) {
                  return read_map(dependencies::repository(context), dependencies::base_url(context),
                                  context.request());
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true, .base_url = true})})
      .answer<MapResponse>();
  result
      .add({.method = "POST",
            .path = "/places/geocode",
            .name = "geocode_places",
            .description = "Look for the coordinates of a few places never looked for, the most used first.",
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(geocode_places(dependencies::repository(context),
                                                            dependencies::geocoder(context),
                                                            context.body<GeocodeRequest>()));
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true, .geocoder = true})})
      .body<GeocodeRequest>()
      .answer<GeocodeResponse>();
  result
      .add({.method = "PUT",
            .path = "/places",
            .name = "update_place",
            .description = "Place a place by hand, or look it up with another text.",
            .handler =
                [](http::RequestContext& context) {
                  return http::json_response(update_place(dependencies::repository(context),
                                                          dependencies::geocoder(context),
                                                          context.body<PlaceChange>()));
                },
            .dependencies = dependencies::profile_route_dependencies(state, {.repository = true, .geocoder = true})})
      .body<PlaceChange>()
      .answer<MapPlace>();
  return result;
}

}  // namespace corvanthel::api::family_map
