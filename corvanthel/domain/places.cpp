/*
 * Turns the place texts of persons' births, unions, events and deaths into keys that ignore case,
 * accents and stray separators, then builds on those keys. Every text is first cleaned by
 * clean_place_text, and place_key folds the result. keyed_facts gathers one person's places with
 * their keys in a fixed order, on which the labels, the journeys and the index all rest. The two
 * computations over many persons work on slices in parallel, each slice writing only to its own
 * storage, then join the slices in list order so that the result doesn't depend on the threads.
 * Geocoding queries follow a separate path, from the text alone.
 */
#include "corvanthel/domain/places.hpp"

#include <algorithm>
#include <ostream>
#include <unordered_map>

#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/parallel.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::domain::places {

namespace {

using models::Person;
using models::PersonEvent;


// Trims blanks, commas and semicolons at both ends of a text whose white
// space has already been collapsed into blanks.
std::string trim_separators(std::string text) {
  auto is_separator = [](char c) { return c == ' ' || c == ',' || c == ';'; };
  std::size_t first = 0;
  while (first < text.size() && is_separator(text[first])) ++first;
  // Stopping at `first` makes a text of separators only, such as " , ;", come out empty instead of
  // running past its start.
  std::size_t last = text.size();
  while (last > first && is_separator(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// The separators that may follow an abbreviated saint: hyphens, full stops and
// white space.
bool is_saint_separator(char32_t c) { return c == U'-' || c == U'.' || support::is_space(c); }

// Case-insensitive letters of the prefix. Unicode case-insensitive matching
// also lets the long s (U+017F) stand for an s.
bool is_s(char32_t c) { return c == U's' || c == U'S' || c == U'\u017F'; }
bool is_t(char32_t c) { return c == U't' || c == U'T'; }
bool is_e(char32_t c) { return c == U'e' || c == U'E'; }

// A word boundary before position `i`: the characters on its two sides differ
// in being word characters, the ends of the text counting as non-word.
bool is_word_boundary(const std::u32string& text, std::size_t i) {
  bool before = i > 0 && support::is_word_character(text[i - 1]);
  bool after = i < text.size() && support::is_word_character(text[i]);
  // At the start of "St-Malo" only the right side is a word character, so there is a boundary;
  // before the "st" of "Brest" both sides are, so the town keeps its name.
  return before != after;
}

// Matches "\b(st|ste)[-\s.]+" at position i: gives the length of the whole
// match and of the prefix, or 0. "st" is tried before "ste", so "Ste-" only
// matches through "ste" when "st" is followed by no separator.
std::size_t match_saint_prefix(const std::u32string& text, std::size_t i, std::size_t& prefix_length) {
  std::size_t n = text.size();
  if (!is_word_boundary(text, i)) return 0;
  if (i + 1 >= n || !is_s(text[i]) || !is_t(text[i + 1])) return 0;
  std::size_t after = i + 2;
  if (after < n && is_saint_separator(text[after])) {
    prefix_length = 2;
  } else if (after + 1 < n && is_e(text[after]) && is_saint_separator(text[after + 1])) {
    // In "Ste-Anne" the character after "st" is an "e", not a separator, so the prefix counts
    // three letters and the scan for separators starts one further on.
    prefix_length = 3;
    after += 1;
  } else {
    return 0;
  }
  while (after < n && is_saint_separator(text[after])) ++after;
  // The length covers the whole run of separators, so the caller skips them all: 4 for "St. Malo",
  // with a prefix length of 2.
  return after - i;
}

// Rewrites each abbreviated saint in one pass: "St. Malo" becomes "Saint-Malo" and "Ste Anne"
// becomes "Sainte-Anne". It works on code points, so that a boundary next to an accented letter is
// judged on the whole letter and not on one of its bytes.
std::string replace_saint_prefixes(std::string_view text) {
  std::u32string input = support::decode_utf8(text);
  std::string output;
  output.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < input.size()) {
    std::size_t prefix_length = 0;
    std::size_t length = match_saint_prefix(input, i, prefix_length);
    if (length > 0) {
      // Only the letters of the prefix are passed on; the separators are dropped because the
      // replacement brings its own hyphen.
      output += detail::saint(support::encode_utf8(std::u32string_view(input).substr(i, prefix_length)));
      i += length;
    } else {
      support::append_utf8(output, input[i]);
      ++i;
    }
  }
  return output;
}

// "^\d[\d\s]*$": a part made of digits (and white space), starting with a digit.
bool is_number_part(std::string_view part) {
  std::u32string code_points = support::decode_utf8(part);
  // An empty part is not a number. "29200" and "29 200" are, while "2A" isn't, because of its
  // letter.
  if (code_points.empty() || !support::is_decimal_digit(code_points.front())) return false;
  for (char32_t c : code_points) {
    if (!support::is_decimal_digit(c) && !support::is_space(c)) return false;
  }
  return true;
}

// Fewer persons than this a slice are labelled on one thread.
constexpr std::size_t PERSONS_PER_SLICE = 4096;

// place_key memoised over one computation: place texts repeat heavily.
class KeyCache {
 public:
  // The reference stays valid while the cache lives, even as more keys are added, since an
  // unordered_map doesn't move its elements when it rehashes.
  const std::string& key_of(const std::string& text) {
    auto found = keys_.find(text);
    if (found != keys_.end()) return found->second;
    return keys_.emplace(text, place_key(text)).first->second;
  }

 private:
  std::unordered_map<std::string, std::string> keys_;
};

using detail::KeyedFact;

bool has_text(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }

// Lists the places of one person as birth, unions, events, then death. This order settles which
// text is met first for a key and how facts of equal year and kind are ranked, so changing it
// changes labels and journeys.
template <class KeyOf>
std::vector<KeyedFact> keyed_facts(const Person& person, const graph::FamilyGraph& graph,
                                   std::span<const PersonEvent> events, KeyOf&& key_of) {
  std::vector<KeyedFact> facts;
  auto add = [&](const std::optional<models::PartialDate>& date, const std::string& place, std::string_view kind) {
    std::string key = key_of(place);
    // A text such as " , " isn't empty but its key is, so it gives no fact; no key in the result
    // is ever empty.
    if (key.empty()) return;
    facts.push_back(KeyedFact{detail::Fact{date, place, kind}, std::move(key)});
  };
  if (has_text(person.birth.place())) add(person.birth.date(), *person.birth.place(), "birth");
  for (const models::Union& u : graph.unions().list(person.identifier)) {
    if (has_text(u.start().place())) add(u.start().date(), *u.start().place(), "union");
  }
  for (const PersonEvent& event : events) {
    if (has_text(event.place())) add(event.date(), *event.place(), "event");
  }
  if (has_text(person.death.place())) add(person.death.date(), *person.death.place(), "death");
  return facts;
}

// A kind absent from the table gets the table's size as its order.
int kind_order(std::string_view kind) {
  for (const auto& [name, order] : STOP_KIND_ORDER) {
    if (name == kind) return order;
  }
  return static_cast<int>(STOP_KIND_ORDER.size());
}

}  // namespace

// ---------------------------------------------------------------------------

PlaceStatus parse_place_status(std::string_view text) {
  // Compares with the same to_value that operator<< writes, so a written status reads back. The
  // match is exact: another case or surrounding blanks raise the ValueError.
  for (PlaceStatus status : {PlaceStatus::FOUND, PlaceStatus::NOT_FOUND, PlaceStatus::MANUAL}) {
    if (to_value(status) == text) return status;
  }
  throw support::ValueError(support::quoted_text(text) + " is not a valid PlaceStatus");
}

std::ostream& operator<<(std::ostream& out, PlaceStatus status) { return out << to_value(status); }

// Collapses each run of white space into one blank, then trims both ends: "  Brest ,\t29200 ; "
// gives "Brest , 29200". Case, accents and inner separators are kept, which makes the result fit
// to be shown.
std::string clean_place_text(std::string_view text) {
  std::string collapsed;
  collapsed.reserve(text.size());
  bool in_space = false;
  auto take = [&](char32_t c) {
    if (support::is_space(c)) {
      if (!in_space) collapsed.push_back(' ');
      in_space = true;
    } else {
      support::append_utf8(collapsed, c);
      in_space = false;
    }
  };
  // An ASCII byte is its own code point, so the decoding can be skipped without changing the
  // result.
  if (support::is_ascii(text)) {
    for (char c : text) take(static_cast<unsigned char>(c));
  } else {
    for (char32_t c : support::decode_utf8(text)) take(c);
  }
  return trim_separators(std::move(collapsed));
}

// Gives the text under which spellings of one place meet: "Orléans," and " ORLEANS" both become
// "orleans". The key is for comparison; shown labels come from clean_place_text.
std::string place_key(std::string_view text) {
  std::string cleaned = clean_place_text(text);
  // For ASCII text, lower case is already the full folding and there is nothing to decompose, so
  // this shortcut gives the same key as the line below.
  if (support::is_ascii(cleaned)) return support::ascii_lower(cleaned);
  // The decomposition must come before the marks are dropped: a precomposed "é" holds no separate
  // mark until it is split into "e" and its accent.
  return support::drop_combining_marks(support::nfkd(support::casefold(cleaned)));
}

// Gives up to three distinct queries, from the most to the least detailed. "St. Malo, 35400,
// France" gives "Saint-Malo, 35400, France", then "Saint-Malo, France", then "Saint-Malo". A text
// left empty by the cleaning gives none.
std::vector<std::string> geocoding_queries(std::string_view text) {
  std::string full = clean_place_text(replace_saint_prefixes(text));
  std::vector<std::string> named;
  for (const std::string& piece : support::split(full, ",")) {
    std::string part = support::strip(piece);
    if (!part.empty() && !is_number_part(part)) named.push_back(std::move(part));
  }
  std::string joined;
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += named[i];
  }
  std::vector<std::string> result;
  for (std::string candidate : {full, joined, named.empty() ? std::string() : named.front()}) {
    // Candidates often coincide: "Brest" alone gives the same text three times and is kept once.
    // For "29200" no named part remains, so only the full text is left.
    if (!candidate.empty() && std::find(result.begin(), result.end(), candidate) == result.end()) {
      result.push_back(std::move(candidate));
    }
  }
  return result;
}

support::OrderedMap<std::string, std::string> place_labels(std::span<const models::Person> persons,
                                                            const graph::FamilyGraph& graph,
                                                            const EventsByPerson& events) {
  // Consecutive slices of the persons are labelled on a few threads, each
  // keeping the first text of each key in its slice; joined in the order of
  // the slices, the first text of a key is the one of the whole list.
  const std::size_t parts = support::part_count(persons.size(), PERSONS_PER_SLICE);
  std::vector<support::OrderedMap<std::string, std::string>> slices(parts);
  support::run_in_parts(persons.size(), parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
    support::OrderedMap<std::string, std::string>& labels = slices[part];
    // One cache for each slice, so the threads share no map and need no lock.
    KeyCache cache;
    auto key_of = [&](const std::string& text) { return cache.key_of(text); };
    for (const Person& person : persons.subspan(begin, end - begin)) {
      const std::vector<PersonEvent>* own = events.get(person.identifier);
      std::span<const PersonEvent> own_events =
          own ? std::span<const PersonEvent>(*own) : std::span<const PersonEvent>();
      for (KeyedFact& item : keyed_facts(person, graph, own_events, key_of)) {
        // The text is cleaned only when its key is new to the slice; later spellings of the key
        // are ignored.
        if (!labels.contains(item.key)) labels.assign(std::move(item.key), clean_place_text(item.fact.place));
      }
    }
  });
  // Needs at least one slice, even for an empty list. Starting from the first slice and adding
  // only unknown keys keeps the order and the texts of the earlier persons.
  support::OrderedMap<std::string, std::string> labels = std::move(slices.front());
  for (std::size_t part = 1; part < slices.size(); ++part) {
    for (auto& [key, label] : slices[part]) {
      if (!labels.contains(key)) labels.assign(key, std::move(label));
    }
  }
  return labels;
}

std::optional<Journey> build_journey(const models::Person& person, const graph::FamilyGraph& graph,
                                     std::span<const models::PersonEvent> events, std::optional<int> birth_year,
                                     int current_year) {
  return detail::journey_of(person, detail::keyed_facts_of(person, graph, events), birth_year, current_year);
}

namespace detail {

std::vector<KeyedFact> keyed_facts_of(const models::Person& person, const graph::FamilyGraph& graph,
                                      std::span<const models::PersonEvent> events) {
  return keyed_facts(person, graph, events, [](const std::string& text) { return place_key(text); });
}

// Takes the facts in the order keyed_facts gives them. There is no journey without a fact, nor
// when neither `birth_year` nor any dated fact can give a starting year.
std::optional<Journey> journey_of(const models::Person& person, std::vector<KeyedFact> facts,
                                  std::optional<int> birth_year, int current_year) {
  if (facts.empty()) return std::nullopt;

  // Positions are sorted instead of the facts themselves, because the origin is still looked up in
  // the original order below.
  std::vector<std::size_t> dated;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (facts[i].fact.date) dated.push_back(i);
  }
  // Months and days are never compared; ties keep the order of the facts.
  std::stable_sort(dated.begin(), dated.end(), [&](std::size_t left, std::size_t right) {
    const detail::Fact& a = facts[left].fact;
    const detail::Fact& b = facts[right].fact;
    return std::pair(a.date->year(), kind_order(a.kind)) < std::pair(b.date->year(), kind_order(b.kind));
  });
  std::vector<int> years;
  years.reserve(dated.size());
  for (std::size_t i : dated) years.push_back(facts[i].fact.date->year());

  if (!birth_year && years.empty()) return std::nullopt;
  // A given birth year wins over the dated facts; otherwise the earliest of them starts the
  // journey, `years` being sorted already.
  int start_year = birth_year ? *birth_year : years.front();

  std::optional<std::size_t> birth;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (facts[i].fact.kind == "birth") {
      birth = i;
      break;
    }
  }
  // The birth place is the origin even when undated. Failing that comes the earliest dated fact,
  // then the first fact of the list, a case reached only when `birth_year` was given.
  std::size_t origin = birth ? *birth : (!dated.empty() ? dated.front() : 0);

  Journey journey{person.identifier, start_year, detail::end_year(person, start_year, years, current_year),
                  facts[origin].key};
  for (std::size_t i : dated) {
    // Only a birth is left out of the stops. Without one, the earliest dated fact is both the
    // origin and the first stop. Undated facts never become stops.
    if (birth && i == *birth) continue;
    // A stop can't precede the start: with a start in 1850, an event of 1848 is placed in 1850.
    // Raising years this way leaves the stops in order.
    journey.stops.push_back(Stop{std::max(facts[i].fact.date->year(), start_year), facts[i].key,
                                 std::string(facts[i].fact.kind)});
  }
  return journey;
}

std::string saint(std::string_view prefix) {
  return support::ascii_lower(prefix) == "ste" ? "Sainte-" : "Saint-";
}

// Facts whose key is empty are missing here too, though the keys themselves are dropped.
std::vector<Fact> facts_of(const models::Person& person, const graph::FamilyGraph& graph,
                           std::span<const models::PersonEvent> events) {
  std::vector<Fact> result;
  for (KeyedFact& item : keyed_facts(person, graph, events, [](const std::string& text) { return place_key(text); })) {
    result.push_back(std::move(item.fact));
  }
  return result;
}

int end_year(const models::Person& person, int start_year, const std::vector<int>& years, int current_year) {
  // A recorded death date decides before the vital status is looked at. No case ends before
  // `start_year`.
  if (person.death.date()) return std::max(person.death.date()->year(), start_year);
  if (person.vital_status == models::VitalStatus::LIVING) return std::max(current_year, start_year);
  // Without a death date or a living status, the end is the assumed lifespan after the start, cut
  // at the current year.
  int result = std::max(std::min(start_year + ASSUMED_LIFESPAN, current_year), start_year);
  // A dated fact later than this estimate extends it, so that no stop falls after the end.
  for (int year : years) result = std::max(result, year);
  return result;
}

// Numbers the distinct keys in order of first meeting and lists each person's facts as such
// numbers. The facts of the person with graph number n lie in `facts` from offsets[n] up to, but
// not including, offsets[n + 1].
IndexedLabels indexed_place_labels(std::span<const models::Person> persons, const graph::FamilyGraph& graph,
                                   const EventsByPerson& events) {
  // As place_labels: consecutive slices on a few threads, each with its own
  // keys in the order first met, joined in the order of the slices.
  struct Slice {
    std::vector<LabelKey> keys;
    // Maps a key to its position in `keys` of the same slice; these local numbers mean nothing in
    // another slice.
    std::unordered_map<std::string, std::uint32_t> numbers;
    std::vector<std::pair<graph::PersonNumber, std::uint32_t>> persons;  // number, count of facts
    std::vector<std::uint32_t> facts;                                    // keys of this slice
  };
  const std::size_t parts = support::part_count(persons.size(), PERSONS_PER_SLICE);
  std::vector<Slice> slices(parts);
  support::run_in_parts(persons.size(), parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
    Slice& slice = slices[part];
    KeyCache cache;
    auto key_of = [&](const std::string& text) -> const std::string& { return cache.key_of(text); };
    slice.persons.reserve(end - begin);
    for (const Person& person : persons.subspan(begin, end - begin)) {
      const std::vector<PersonEvent>* own = events.get(person.identifier);
      std::span<const PersonEvent> own_events =
          own ? std::span<const PersonEvent>(*own) : std::span<const PersonEvent>();
      const std::size_t first = slice.facts.size();
      const graph::PersonNumber number = graph.number_of(person.identifier);
      for (KeyedFact& item : keyed_facts(person, graph, own_events, key_of)) {
        // The key is copied into the map here, before it is moved into `keys` below; the number is
        // the position it is about to take there.
        auto [found, added] = slice.numbers.try_emplace(item.key, static_cast<std::uint32_t>(slice.keys.size()));
        if (added) {
          // The count starts at zero because the common path below counts this first fact as well.
          // The text is kept uncleaned, for the comparison that follows.
          slice.keys.push_back(LabelKey{std::move(item.key), item.fact.place, number, 0, true});
        }
        LabelKey& entry = slice.keys[found->second];
        ++entry.count;
        // Stays true while every raw text of the key is identical: "Brest" and "brest" share a key
        // but end this, and so does "Brest ".
        entry.uniform = entry.uniform && entry.text == item.fact.place;
        slice.facts.push_back(found->second);
      }
      // Recorded even for a person with no facts or no graph number, so that the counts of a slice
      // add up to the size of its `facts`.
      slice.persons.emplace_back(number, static_cast<std::uint32_t>(slice.facts.size() - first));
    }
  });

  IndexedLabels result;
  std::size_t most_keys = 0;
  for (const Slice& slice : slices) most_keys += slice.keys.size();
  // The keys' texts stay where they are: the vector never grows beyond this.
  result.keys.reserve(most_keys);
  std::unordered_map<std::string_view, std::uint32_t> numbers;
  numbers.reserve(most_keys);
  // For each slice, the final number of each of its local key numbers.
  std::vector<std::vector<std::uint32_t>> global(parts);
  for (std::size_t part = 0; part < parts; ++part) {
    Slice& slice = slices[part];
    global[part].reserve(slice.keys.size());
    for (LabelKey& key : slice.keys) {
      const auto found = numbers.find(key.key);
      if (found == numbers.end()) {
        const auto number = static_cast<std::uint32_t>(result.keys.size());
        global[part].push_back(number);
        // The label is made before the next line moves the key and its text away.
        result.labels.assign(key.key, clean_place_text(key.text));
        result.keys.push_back(std::move(key));
        // The view must point into the stored key, not into the slice's one, whose text has just
        // been moved out.
        numbers.emplace(result.keys.back().key, number);
      } else {
        LabelKey& known = result.keys[found->second];
        known.count += key.count;
        // Two slices may each be uniform with different texts, so their texts are compared too.
        known.uniform = known.uniform && key.uniform && known.text == key.text;
        global[part].push_back(found->second);
      }
    }
  }
  // By graph number: the counts, then the facts.
  result.offsets.assign(graph.person_count() + 1, 0);
  for (const Slice& slice : slices) {
    for (const auto& [number, count] : slice.persons) {
      if (number == graph::NO_PERSON) {
        // A person unknown to the graph has no range in `offsets`. Its facts still count in the
        // keys, but are left out of `facts`, which this flag reports.
        result.numbered = false;
      } else {
        // Stored one place further on, so that the running sum below turns counts into starts:
        // counts 2, 0, 3 become offsets 0, 2, 2, 5.
        result.offsets[number + 1] = count;
      }
    }
  }
  for (std::size_t n = 0; n < graph.person_count(); ++n) result.offsets[n + 1] += result.offsets[n];
  result.facts.resize(result.offsets.back());
  for (std::size_t part = 0; part < parts; ++part) {
    const Slice& slice = slices[part];
    std::size_t next = 0;
    for (const auto& [number, count] : slice.persons) {
      if (number != graph::NO_PERSON) {
        for (std::uint32_t i = 0; i < count; ++i) {
          // Translates the slice's local key number into the final one, keeping the person's facts
          // in their original order.
          result.facts[result.offsets[number] + i] = global[part][slice.facts[next + i]];
        }
      }
      // Advances past skipped persons as well; otherwise the next person would read their facts.
      next += count;
    }
  }
  return result;
}

}  // namespace detail

}  // namespace corvanthel::domain::places
