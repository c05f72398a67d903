/*
 * Pairs the persons of two trees that seem to be the same, and finds persons recorded twice in one
 * tree, by adding up evidence from names, dates, birth places and relatives. Side first turns
 * persons and graph into arrays by dense index, with names folded and numbered; score_impl then
 * compares two indexes and gives a score or nullopt when they cannot be the same person. For two
 * trees, match_sides scores within blocks of similar last names, assigns one to one, raises
 * candidates whose relatives are surely paired, and assigns again. For one tree, a cheap upper
 * bound and namesakes discard pairs around the same score. Plain calls share two locked memos,
 * while a search carries its own unlocked PairCache, tied to the sides whose numbers it is keyed
 * by.
 */
#include "corvanthel/domain/matching.hpp"
#include "corvanthel/domain/matching_internals.hpp"
#include "corvanthel/domain/duplicate_blocks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "corvanthel/support/numbers.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::domain::matching {

using detail::DateFacts;
using detail::Evidence;
using detail::Scored;
using models::DateQualifier;
using models::Gender;
using models::PartialDate;
using models::Person;

// match_sides keeps candidates down to this difference, because the bonus of its second pass can
// lift them to DOUBTFUL_SCORE. The comparison is exact on doubles: changing either constant can
// stop the build even when the difference is still 0.3 on paper.
static_assert(DOUBTFUL_SCORE - RELATIVE_BONUS == 0.3);

namespace {

// ---------------------------------------------------------------------------
// Reason texts.

constexpr std::string_view SAME_LAST_NAME = "même nom";
// Given when the last names differ by a small edit distance and so score 0.6 instead of 1.0.
constexpr std::string_view CLOSE_LAST_NAMES = "noms proches";
constexpr std::string_view SAME_FIRST_NAME = "même prénom";
constexpr std::string_view SHARED_FIRST_NAME = "un prénom en commun";
// Covers both a shortened form and a one-letter difference; see compute_first_names.
constexpr std::string_view CLOSE_FIRST_NAMES = "prénoms proches";
constexpr std::string_view FIRST_NAME_INITIAL = "initiale du prénom";
constexpr std::string_view SAME_PARTNER = "même conjoint";
// Goes with a score of 1.0 set directly in match_sides, without any comparison of dates or
// relatives.
constexpr std::string_view SAME_RECORD = "même fiche (arbre copié)";
// Added in the second pass of match_sides, together with RELATIVE_BONUS.
constexpr std::string_view RELATIVES_PAIRED = "proches déjà reconnus identiques";

// The pieces appended to a label begin with their own blank, which gives "nés la même année
// (1850)".
constexpr std::string_view BIRTH_LABEL = "nés";
// The score of an equal birth year. The same day gives 0.30 and a gap of one year 0.15.
// may_be_duplicate builds its upper bound from the same weight and must stay in step with
// compare_years.
constexpr double BIRTH_WEIGHT = 0.25;
constexpr std::string_view DEATH_LABEL = "décédés";
// Lower than for births: an equal year gives 0.15, the same day 0.20, a gap of one year 0.09.
constexpr double DEATH_WEIGHT = 0.15;

using detail::LARGEST_TOLERATED_BIRTH_GAP;
using detail::NAMESAKE_BIRTH_GAP;

// The number of entries of each of the two memos, not of both together.
constexpr std::size_t MEMO_CAPACITY = 200000;

// ---------------------------------------------------------------------------
// A bounded memo keyed by two texts: least recently used entry dropped first,
// one lock around every lookup and insertion. The value is computed outside
// the lock; two threads may compute the same entry, which is harmless since
// the functions memoised are pure.

struct KeyView {
  // The views borrow their text: from the caller during a lookup, from the list node once the key
  // is in the index.
  std::string_view first;
  std::string_view second;
  bool operator==(const KeyView&) const = default;
};

struct KeyViewHash {
  std::size_t operator()(const KeyView& key) const noexcept {
    std::size_t seed = std::hash<std::string_view>{}(key.first);
    // Mixing in shifted copies of the first hash makes the order of the texts count. A bare
    // exclusive or would give 0 for every pair of equal texts and the same value for a pair and
    // its reverse.
    return seed ^ (std::hash<std::string_view>{}(key.second) + 0x9e3779b97f4a7c15ULL + (seed << 6) +
                   (seed >> 2));
  }
};

template <class Value>
class PairMemo {
 public:
  // One more than the capacity, because get inserts before it drops the oldest entry; the index
  // thus has no need to rehash at that brief peak.
  explicit PairMemo(std::size_t capacity) : capacity_(capacity) { index_.reserve(capacity + 1); }

  // The key is ordered: (a, b) and (b, a) are two entries. The compute function must depend on
  // nothing but the two texts, since its result is handed to later callers with the same texts.
  template <class Compute>
  Value get(std::string_view first, std::string_view second, Compute&& compute) {
    const KeyView key{first, second};
    {
      // Held for the lookup alone; the block ends before compute runs, so a slow comparison does
      // not hold up other threads.
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto found = index_.find(key); found != index_.end()) {
        // Splicing relinks the node at the front without copying it, so the iterator in the index
        // and the views on its strings stay valid.
        order_.splice(order_.begin(), order_, found->second);
        return found->second->value;
      }
    }
    // Nothing has been stored yet, so an exception thrown here leaves the memo as it was.
    Value value = compute();
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have stored the key while the lock was released. Without this second
    // lookup a node unknown to the index would join the list, and dropping it later would erase
    // the index entry of the other node.
    if (auto found = index_.find(key); found != index_.end()) {
      order_.splice(order_.begin(), order_, found->second);
      return found->second->value;
    }
    order_.push_front(Entry{std::string(first), std::string(second), value});
    // The index keys view the strings of the list node, which never moves.
    index_.emplace(KeyView{order_.front().first, order_.front().second}, order_.begin());
    // One insertion adds one entry, so dropping one is enough to return to the capacity.
    if (order_.size() > capacity_) {
      const Entry& oldest = order_.back();
      // The index goes first: its key views the strings of the node that pop_back destroys.
      index_.erase(KeyView{oldest.first, oldest.second});
      order_.pop_back();
    }
    return value;
  }

 private:
  // Owns the texts that the index views, so the strings of a node must not be changed while it is
  // in the list.
  struct Entry {
    std::string first;
    std::string second;
    Value value;
  };

  std::size_t capacity_;
  // Guards both the list and the index, which must change together.
  std::mutex mutex_;
  // Most recently used entry at the front, the next one to drop at the back.
  std::list<Entry> order_;
  // Refers into order_; an entry is in the index exactly when its node is in the list.
  std::unordered_map<KeyView, typename std::list<Entry>::iterator, KeyViewHash> index_;
};

// What the first-name comparison gives, kept compact in its memo.
enum class FirstNamesOutcome : std::uint8_t {
  // The one outcome that rules a pair out altogether; the others give a score above zero.
  CONTRADICTION,
  // At least one of the two persons has no first name, which is no evidence against the pair.
  NONE_KNOWN,
  SAME_FIRST,
  SHARED,
  CLOSE,
  INITIAL,
};

// Built at the first call, which the language makes safe between threads, and kept until the
// program ends.
PairMemo<double>& last_name_memo() {
  static PairMemo<double> memo(MEMO_CAPACITY);
  return memo;
}

// Holds comparisons of whole first names and of single first words alike, since both are plain
// texts to compute_first_names.
PairMemo<FirstNamesOutcome>& first_names_memo() {
  static PairMemo<FirstNamesOutcome> memo(MEMO_CAPACITY);
  return memo;
}

// ---------------------------------------------------------------------------
// Text helpers.


std::vector<std::u32string> split_words(std::string_view joined) {
  // Decoded to code points, so that lengths and prefixes count letters and not bytes.
  std::vector<std::u32string> words;
  std::size_t start = 0;
  // Reaching the end is still allowed, and find then gives npos; an empty text passes once and
  // yields no word.
  while (start <= joined.size()) {
    std::size_t end = joined.find(' ', start);
    if (end == std::string_view::npos) end = joined.size();
    // The test drops the empty words that leading, trailing or doubled blanks would give.
    if (end > start) words.push_back(support::decode_utf8(joined.substr(start, end - start)));
    start = end + 1;
  }
  return words;
}

// Gives the same form as Side's first_text, words with one blank between them, so that both routes
// reach the same memo entries.
std::string join_words(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

// Cuts between code points and never inside one: the first code point of "éva" takes two bytes, so
// a count of 1 returns two bytes. A shorter text is returned whole.
std::string first_code_points(std::string_view text, std::size_t count) {
  std::size_t position = 0;
  std::size_t seen = 0;
  while (position < text.size() && seen < count) {
    // Skip the continuation bytes of the code point that starts here.
    ++position;
    // In UTF-8 the bytes after the first of a code point have 10 as their top two bits.
    while (position < text.size() && (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80) {
      ++position;
    }
    ++seen;
  }
  return std::string(text.substr(0, position));
}

// ---------------------------------------------------------------------------
// The evidence functions, unmemoised.

double compute_same_last_name(std::string_view first, std::string_view second) {
  // Two empty names also count as equal here; score_impl turns away a local person without a last
  // name before relying on this.
  if (first == second) return 1.0;
  const std::u32string one = support::decode_utf8(first);
  const std::u32string other = support::decode_utf8(second);
  const std::size_t shortest = std::min(one.size(), other.size());
  // Longer names tolerate more: from six letters in the shorter name, two edits pass, below that
  // one.
  const std::size_t allowed = shortest >= 6 ? 2 : 1;
  // "dupont" and "dupond" are one edit apart and give 0.6. Under four letters equality is
  // required, because one edit already turns one short name into another: "roy" and "roi" give
  // 0.0.
  if (shortest >= 4 && edit_distance(one, other, allowed) <= allowed) return 0.6;
  return 0.0;
}

FirstNamesOutcome compute_first_names(std::string_view first, std::string_view second) {
  const std::vector<std::u32string> mine = split_words(first);
  const std::vector<std::u32string> theirs = split_words(second);
  // The tests run from the strongest outcome to the weakest, and the first that holds decides.
  if (mine.empty() || theirs.empty()) return FirstNamesOutcome::NONE_KNOWN;
  // Further words are not looked at here; namesakes is what separates "jean pierre" from "jean
  // paul".
  if (mine.front() == theirs.front()) return FirstNamesOutcome::SAME_FIRST;
  // The place of the shared word does not count: "jean pierre" and "pierre" give SHARED.
  for (const auto& word : mine) {
    if (std::find(theirs.begin(), theirs.end(), word) != theirs.end()) {
      return FirstNamesOutcome::SHARED;
    }
  }
  // Spelling is compared between the first words alone, as shared later words have been dealt with
  // above.
  const std::u32string& one = mine.front();
  const std::u32string& other = theirs.front();
  // At equal lengths `one` counts as the shorter.
  const bool one_shorter = one.size() <= other.size();
  const std::u32string& shorter = one_shorter ? one : other;
  const std::u32string& longer = one_shorter ? other : one;
  // "alex" is a prefix of "alexandre" and has at least three letters; "marie" and "maria" have at
  // least four and are one edit apart. Both pairs are CLOSE, while two letters are too few for
  // either rule.
  if ((shorter.size() >= 3 && longer.starts_with(shorter)) ||
      (shorter.size() >= 4 && edit_distance(one, other, 1) <= 1)) {
    return FirstNamesOutcome::CLOSE;
  }
  // A lone letter agrees with a name that begins with it, as "j" with "jean". Equal letters were
  // answered above as SAME_FIRST.
  if (shorter.size() == 1 && longer.starts_with(shorter)) return FirstNamesOutcome::INITIAL;
  // Two known first names with nothing in common, such as "jean" and "paul".
  return FirstNamesOutcome::CONTRADICTION;
}

// The memoised comparisons. The cheapest outcomes are answered before the
// memo is consulted, which gives the same results without taking its lock.
double memo_same_last_name(std::string_view first, std::string_view second) {
  if (first == second) return 1.0;
  return last_name_memo().get(first, second, [&] { return compute_same_last_name(first, second); });
}

// First names are given as their words joined by single blanks.
FirstNamesOutcome memo_first_names(std::string_view first, std::string_view second) {
  if (first.empty() || second.empty()) return FirstNamesOutcome::NONE_KNOWN;
  if (first == second) return FirstNamesOutcome::SAME_FIRST;
  return first_names_memo().get(first, second, [&] { return compute_first_names(first, second); });
}

// The bound in may_be_duplicate repeats these numbers (0.3, 0.2, 0.12 and 0.05); raising one here
// without raising it there would make that test drop real duplicates.
double first_names_score(FirstNamesOutcome outcome) {
  switch (outcome) {
    case FirstNamesOutcome::NONE_KNOWN:
      // Slightly above zero: a missing first name neither confirms nor denies.
      return 0.05;
    case FirstNamesOutcome::SAME_FIRST:
      return 0.3;
    case FirstNamesOutcome::SHARED:
      return 0.2;
    case FirstNamesOutcome::CLOSE:
      return 0.12;
    case FirstNamesOutcome::INITIAL:
      return 0.08;
    case FirstNamesOutcome::CONTRADICTION:
      // Callers reject a contradiction before adding scores, so the zero below does not stand for
      // a weak match.
      break;
  }
  return 0.0;
}

// No text for unknown first names, nor for a contradiction, whose pair is dropped.
std::optional<std::string_view> first_names_reason(FirstNamesOutcome outcome) {
  switch (outcome) {
    case FirstNamesOutcome::SAME_FIRST:
      return SAME_FIRST_NAME;
    case FirstNamesOutcome::SHARED:
      return SHARED_FIRST_NAME;
    case FirstNamesOutcome::CLOSE:
      return CLOSE_FIRST_NAMES;
    case FirstNamesOutcome::INITIAL:
      return FIRST_NAME_INITIAL;
    default:
      return std::nullopt;
  }
}

// A vague qualifier on either date widens the gaps that compare_years accepts and rules out the
// same-day bonus.
bool is_vague(DateQualifier qualifier) {
  return std::find(VAGUE_QUALIFIERS.begin(), VAGUE_QUALIFIERS.end(), qualifier) !=
         VAGUE_QUALIFIERS.end();
}

// `years` without building its reason text unless asked for.
template <bool WithReason>
std::optional<Evidence> compare_years(const detail::DateFacts& first,
                                      const detail::DateFacts& second, std::string_view label,
                                      double weight) {
  // A missing date gives zero, which differs from nullopt: nullopt means that the two dates cannot
  // belong to one person.
  if (!first.known || !second.known) return Evidence{0.0, std::nullopt};
  const int gap = first.year > second.year ? first.year - second.year : second.year - first.year;
  const bool vague = first.vague || second.vague;
  // Builds the evidence and, where reasons are wanted, joins label and pieces in order.
  auto with = [&](double value, auto&&... pieces) {
    Evidence evidence{value, std::nullopt};
    if constexpr (WithReason) {
      std::string text(label);
      (text.append(pieces), ...);
      evidence.reason = std::move(text);
    }
    return evidence;
  };
  // Equal years give the full weight, even between vague dates.
  if (gap == 0) {
    // Checking the day of one date is enough, since the other must equal it; 0 stands for an
    // unknown day and must not match another 0.
    const bool same_day =
        !vague && first.day != 0 && first.month == second.month && first.day == second.day;
    if (same_day) return with(weight + 0.05, std::string_view(" le même jour"));
    return with(weight, std::string_view(" la même année ("), std::to_string(first.year),
                std::string_view(")"));
  }
  // For births 0.25 * 0.6 gives 0.15, for deaths 0.09, whether or not the dates are vague.
  if (gap == 1) return with(weight * 0.6, std::string_view(" à un an près"));
  // Two or three years apart count as a mild discrepancy for precise dates, and up to ten as weak
  // support for vague ones.
  if (gap <= (vague ? 10 : 3)) {
    if (vague) {
      return with(0.05, std::string_view(" à "), std::to_string(gap),
                  std::string_view(" ans près (dates approximatives)"));
    }
    // No reason text: reasons explain why a pair was proposed, and this lowers its score.
    return Evidence{-0.1, std::nullopt};
  }
  // With precise dates, 1850 and 1855 still give -0.2 while 1850 and 1856 exclude the pair. With a
  // vague date, gaps of 11 to 15 years give -0.2 and 16 excludes.
  if (gap > (vague ? 15 : 5)) return std::nullopt;
  return Evidence{-0.2, std::nullopt};
}

// The part of a place text that is compared: up to the first comma.
std::string_view place_head(std::string_view text) { return text.substr(0, text.find(',')); }

}  // namespace

// ---------------------------------------------------------------------------
// normalize and edit_distance.

std::string normalize(std::string_view text) {
  std::string kept;
  // A shortcut for the usual case; it must give what the general branch gives, or a name would
  // fold differently depending on a single accent.
  if (support::is_ascii(text)) {
    // Plain ASCII decomposes to itself and has no combining marks, so the
    // general rule reduces to letters and digits, lower-cased.
    kept.reserve(text.size());
    for (char c : text) {
      if (c >= 'A' && c <= 'Z') {
        kept += support::ascii_lower(c);
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        kept += c;
      } else {
        // Punctuation becomes a blank and not nothing, so "Jean-Pierre" gives two words, "jean
        // pierre".
        kept += ' ';
      }
    }
  } else {
    // Compatibility decomposition splits "é" into "e" and a combining accent, which the loop can
    // then drop.
    const std::u32string decomposed = support::decode_utf8(support::nfkd(text));
    std::u32string filtered;
    filtered.reserve(decomposed.size());
    for (char32_t code_point : decomposed) {
      // Dropped without leaving a blank, which would cut the word at its accent.
      if (support::combining_class(code_point) != 0) continue;
      filtered += support::is_alphanumeric(code_point) ? code_point : U' ';
    }
    // Lower-cased as a whole, so that a final capital sigma becomes final.
    kept = support::to_lower(support::encode_utf8(filtered));
  }
  std::string result;
  // Splitting and joining again trims the ends and reduces runs of blanks to one; a text without
  // letters or digits ends up empty.
  for (const std::string& word : support::split_whitespace(kept)) {
    if (!result.empty()) result += ' ';
    result += word;
  }
  return result;
}

std::size_t edit_distance(std::u32string_view first, std::u32string_view second,
                          std::size_t maximum) {
  // Each missing letter costs at least one edit, so lengths too far apart settle the answer
  // without a table.
  const std::size_t difference =
      first.size() > second.size() ? first.size() - second.size() : second.size() - first.size();
  // maximum + 1 means "more than the maximum" and is not the true distance.
  if (difference > maximum) return maximum + 1;
  // Two rows of the Levenshtein table are enough, as a cell depends on its own row and the one
  // above.
  std::vector<std::size_t> previous(second.size() + 1);
  // Row 0: reaching a prefix of the second text from nothing takes one insertion per letter.
  for (std::size_t column = 0; column <= second.size(); ++column) previous[column] = column;
  std::vector<std::size_t> current(second.size() + 1);
  for (std::size_t row = 1; row <= first.size(); ++row) {
    // Column 0: the first letters of the first text are all deleted.
    current[0] = row;
    std::size_t smallest = row;
    for (std::size_t column = 1; column <= second.size(); ++column) {
      const std::size_t substitution =
          previous[column - 1] + (first[row - 1] == second[column - 1] ? 0 : 1);
      // The cheapest of deleting a letter, inserting one, and replacing or keeping it.
      current[column] = std::min({previous[column] + 1, current[column - 1] + 1, substitution});
      smallest = std::min(smallest, current[column]);
    }
    // The smallest value of a row cannot fall in later rows, so once it passes the maximum the
    // final distance does too.
    if (smallest > maximum) return maximum + 1;
    std::swap(previous, current);
  }
  // After the swap the last finished row is here. An empty first text skips the loop and leaves
  // row 0, hence the length of the second. The value may exceed the maximum, so callers must
  // compare it with the maximum they gave.
  return previous[second.size()];
}

// Distances count code points, not bytes: "é" against "e" is one edit. The decoded texts last
// until the call returns.
std::size_t edit_distance(std::string_view first, std::string_view second, std::size_t maximum) {
  return edit_distance(support::decode_utf8(first), support::decode_utf8(second), maximum);
}

namespace detail {

// A month or day that is not given becomes 0, the value that compare_years reads as unknown.
DateFacts DateFacts::of(const std::optional<PartialDate>& date) {
  DateFacts facts;
  if (!date) return facts;
  facts.known = true;
  facts.vague = is_vague(date->qualifier());
  facts.year = date->year();
  facts.month = date->month().value_or(0);
  facts.day = date->day().value_or(0);
  return facts;
}

// ---------------------------------------------------------------------------
// Side.

Side::Side(const std::vector<Person>& persons, const graph::FamilyGraph& graph) : graph_(&graph) {
  // The side keeps pointers to the persons and to the graph, so both must outlive it and the
  // vector must not be reallocated meanwhile.
  std::vector<const Person*> pointers;
  pointers.reserve(persons.size());
  for (const Person& person : persons) pointers.push_back(&person);
  fill(std::move(pointers));
}

Side::Side(std::vector<const Person*> persons, const graph::FamilyGraph& graph) : graph_(&graph) {
  fill(std::move(persons));
}

// The steps depend on one another: indexes first, then names and their numbers, then relatives as
// indexes, and last the potentials, which summarise everything before them.
void Side::fill(std::vector<const Person*> persons) {
  index_.reserve(persons.size());
  for (const Person* person : persons) {
    // A repeated identifier keeps the index of its first appearance but takes the record of its
    // last, as the else branch overwrites the pointer.
    auto [found, inserted] =
        index_.try_emplace(person->identifier, static_cast<Index>(persons_.size()));
    if (inserted) {
      persons_.push_back(person);
      identifiers_.push_back(person->identifier);
    } else {
      persons_[found->second] = person;
    }
  }
  // Taken after repeats are merged, so it can be lower than the number of persons given.
  const std::size_t count = persons_.size();
  gender_.resize(count);
  birth_.resize(count);
  death_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    gender_[i] = persons_[i]->gender;
    birth_[i] = DateFacts::of(persons_[i]->birth.date());
    death_[i] = DateFacts::of(persons_[i]->death.date());
  }
  last_.resize(count);
  first_text_.resize(count);
  first_.resize(count);
  first_word_.resize(count);
  first_number_.resize(count);
  last_number_.resize(count);
  block_key_.resize(count);
  has_birth_place_.resize(count);
  birth_place_key_.resize(count);
  birth_place_label_.resize(count);
  // Names and places repeat heavily within a tree: fold each distinct text once.
  std::unordered_map<std::string_view, std::string> folded;
  // Returns a reference into the map, which stays valid when the map grows. The keys view the
  // persons' own texts, so no key is copied.
  auto fold = [&folded](std::string_view text) -> const std::string& {
    auto found = folded.find(text);
    if (found == folded.end()) found = folded.emplace(text, normalize(text)).first;
    return found->second;
  };
  std::unordered_map<std::string, std::uint32_t> first_numbers;
  std::unordered_map<std::string, std::uint32_t> last_numbers;
  std::unordered_map<std::string, std::uint32_t> first_word_numbers;
  first_word_number_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Person& person = *persons_[i];
    // A copy, because the blanks are erased next and the folded text is shared with other persons
    // and places.
    std::string last = fold(person.last_name);
    // Makes "De la Tour" and "Delatour" the same last name, "delatour".
    std::erase(last, ' ');
    // Persons are compared within one block, so two last names that differ in these first letters
    // never meet. A person without a last name gets an empty key.
    block_key_[i] = first_code_points(last, BLOCK_LENGTH);
    // Equal texts get equal numbers, counted from 0. The size is read before the insertion, which
    // makes it the next free number. Numbers of two different sides cannot be compared with each
    // other.
    last_number_[i] =
        last_numbers.try_emplace(last, static_cast<std::uint32_t>(last_numbers.size()))
            .first->second;
    // Moved last: the block key and the number were both made from it.
    last_[i] = std::move(last);
    first_text_[i] = fold(person.first_name);
    first_number_[i] =
        first_numbers.try_emplace(first_text_[i], static_cast<std::uint32_t>(first_numbers.size()))
            .first->second;
    // The words follow the joined text exactly; a person without a first name has an empty list
    // and an empty first word.
    if (!first_text_[i].empty()) first_[i] = support::split(first_text_[i], " ");
    first_word_[i] = first_[i].empty() ? std::string() : first_[i].front();
    first_word_number_[i] =
        first_word_numbers.try_emplace(first_word_[i], static_cast<std::uint32_t>(first_word_numbers.size()))
            .first->second;
    const auto& place = person.birth.place();
    if (place.has_value() && !place->empty()) {
      // Set even if nothing of the place survives folding; place_evidence then finds an empty key
      // and treats the places as different.
      has_birth_place_[i] = 1;
      const std::string_view head = place_head(*place);
      birth_place_key_[i] = fold(head);
      // The label keeps the original spelling for the reason text, while the key is what gets
      // compared.
      birth_place_label_[i] = support::strip(head);
    }
  }
  parents_.resize(count);
  partners_.resize(count);
  children_.resize(count);
  // Relatives are read through the graph's dense numbers: no identifier text
  // is copied or hashed per relative.
  constexpr Index ABSENT = 0xFFFFFFFFu;
  // From graph number to side index, so that a relative is found by one array access.
  std::vector<Index> side_index(graph_->person_count(), ABSENT);
  numbers_.assign(count, graph::NO_PERSON);
  std::vector<graph::PersonNumber>& numbers = numbers_;
  for (std::size_t i = 0; i < count; ++i) {
    // A person the graph does not hold keeps NO_PERSON and ends up without relatives.
    numbers[i] = graph_->number_of(identifiers_[i]);
    if (numbers[i] != graph::NO_PERSON) side_index[numbers[i]] = static_cast<Index>(i);
  }
  std::vector<graph::PersonNumber> found;
  // Reads the list that the last graph call left in found, so it must run before the next call.
  // Relatives outside the side are dropped; the others keep the graph's order.
  auto keep = [&](std::vector<Index>& relatives) {
    for (graph::PersonNumber number : found) {
      if (side_index[number] != ABSENT) relatives.push_back(side_index[number]);
    }
  };
  // Whether the graph holds filiation links above (below) the person, among
  // persons of the side or not: the ancestor test needs both ends.
  std::vector<std::uint16_t> linked(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    if (numbers[i] == graph::NO_PERSON) continue;
    graph_->parent_numbers(numbers[i], true, found);
    // Tested on the graph's list and not on the filtered one, since a line of descent may pass
    // through persons outside the side.
    if (!found.empty()) linked[i] |= Potential::HAS_PARENTS;
    keep(parents_[i]);
    graph_->partner_numbers(numbers[i], found);
    keep(partners_[i]);
    graph_->child_numbers(numbers[i], found);
    if (!found.empty()) linked[i] |= Potential::HAS_CHILDREN;
    keep(children_[i]);
  }
  parents_by_name_.resize(count);
  children_by_first_name_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Merges parents with the same name key. The pair holds the first parent with that key, which
    // gives the name and the position, and the last one, which gives the gender and the text of
    // the reason.
    auto& named = parents_by_name_[i];
    for (Index parent : parents_[i]) {
      const auto key = name_key(parent);
      auto same = std::find_if(named.begin(), named.end(),
                               [&](const auto& entry) { return name_key(entry.first) == key; });
      if (same != named.end()) {
        same->second = parent;
      } else {
        named.emplace_back(parent, parent);
      }
    }
    // Sorted by first word and without repeats, as the parallel walk in relatives_impl requires;
    // children without a first name are left out.
    auto& children = children_by_first_name_[i];
    for (Index child : children_[i]) {
      if (!first_word_[child].empty()) children.push_back(child);
    }
    // Stable, so that among children of one first word the first in the graph's order is the one
    // kept.
    std::stable_sort(children.begin(), children.end(),
                     [&](Index a, Index b) { return first_word_[a] < first_word_[b]; });
    // Two children named "jean" count once, so the later count is of shared names and not of
    // children.
    children.erase(std::unique(children.begin(), children.end(),
                               [&](Index a, Index b) { return first_word_[a] == first_word_[b]; }),
                   children.end());
  }
  potential_.assign(count, Potential{});
  // Capping at 255 loses nothing: the counts are compared with 0 and 1 or fed into sums capped
  // after two relatives.
  auto saturated = [](std::size_t count) { return static_cast<std::uint8_t>(std::min<std::size_t>(count, 255)); };
  // The same conditions as the same-day test of compare_years, seen from one date; the bound
  // relies on their agreement.
  auto on_day = [](const DateFacts& date) { return date.known && !date.vague && date.day != 0; };
  std::unordered_map<std::string_view, std::uint32_t> tail_numbers;
  // Equal name keys have equal first-word and last-name numbers.
  std::unordered_map<std::uint64_t, std::uint32_t> key_numbers;
  // Packs the two 32-bit numbers into one 64-bit key and numbers that in turn, so that two
  // relatives' names can be compared as one integer.
  auto key_number = [&](Index person) {
    const std::uint64_t key = (static_cast<std::uint64_t>(first_word_number_[person]) << 32) | last_number_[person];
    return key_numbers.try_emplace(key, static_cast<std::uint32_t>(key_numbers.size())).first->second;
  };
  for (std::size_t i = 0; i < count; ++i) {
    Potential& potential = potential_[i];
    potential.last_number = last_number_[i];
    potential.known = static_cast<std::uint16_t>(
        (birth_[i].known ? Potential::BORN : 0) | (death_[i].known ? Potential::DIED : 0) |
        (has_birth_place_[i] != 0 ? Potential::PLACED : 0) | (!first_text_[i].empty() ? Potential::NAMED : 0) |
        (on_day(birth_[i]) ? Potential::BORN_ON_DAY : 0) | (on_day(death_[i]) ? Potential::DIED_ON_DAY : 0) |
        (first_[i].size() == 1 ? Potential::ONE_WORD : 0) | linked[i]);
    potential.first_word_number = first_word_number_[i];
    // With one word or none there is nothing after the first name to compare.
    if (first_[i].size() >= 2) {
      // The words after the first, as first_text joins them.
      const std::string_view text = first_text_[i];
      // For "jean pierre marie" the tail is "pierre marie". The view stays valid because the
      // first-name texts no longer change.
      const std::string_view tail = text.substr(text.find(' ') + 1);
      potential.tail_number =
          tail_numbers.try_emplace(tail, static_cast<std::uint32_t>(tail_numbers.size())).first->second;
    }
    std::size_t parents = 0;
    for (const auto& [holder, parent] : parents_by_name_[i]) {
      // The same test as complete() in the scoring: a parent without both names can never be
      // counted as shared.
      if (first_word_[holder].empty() || last_[holder].empty()) continue;
      if (++parents == 1) potential.parent_key = key_number(holder);
    }
    // Unlike parents, partners of the same name are counted separately; the bound only asks
    // whether there are none, one or more.
    std::size_t partners = 0;
    for (Index partner : partners_[i]) {
      if (first_word_[partner].empty() || last_[partner].empty()) continue;
      if (++partners == 1) potential.partner_key = key_number(partner);
    }
    potential.parents = saturated(parents);
    potential.partners = saturated(partners);
    potential.children = saturated(children_by_first_name_[i].size());
    // A key describes a single relative, so with none or several it is cleared and must not be
    // compared.
    if (parents != 1) potential.parent_key = Potential::NO_TAIL;
    if (partners != 1) potential.partner_key = Potential::NO_TAIL;
    // Set for exactly one named child, the one case in which may_be_duplicate compares it.
    if (potential.children == 1) potential.child_word = first_word_number_[children_by_first_name_[i].front()];
  }
}

// For callers that accept an unknown person, such as the lookup of a foreign identifier in the
// local tree.
std::optional<Side::Index> Side::find(std::string_view identifier) const {
  auto found = index_.find(identifier);
  if (found == index_.end()) return std::nullopt;
  return found->second;
}

// For callers that require the person to be present: an unknown identifier throws instead of
// giving an index.
Side::Index Side::index_of(std::string_view identifier) const {
  auto found = index_.find(identifier);
  if (found == index_.end()) {
    throw std::out_of_range("person not part of the matching side: " + std::string(identifier));
  }
  return found->second;
}

// The views point into this side and are valid as long as it lives. Either part may be empty.
std::pair<std::string_view, std::string_view> Side::name_key(Index index) const {
  return {first_word_[index], last_[index]};
}

// Copies the texts, so the result does not depend on the side afterwards.
std::vector<std::string> Side::identifiers_of(const std::vector<Index>& indexes) const {
  std::vector<std::string> result;
  result.reserve(indexes.size());
  for (Index index : indexes) result.push_back(identifiers_[index]);
  return result;
}

// An unknown identifier gives an empty list, the same answer as for a person without parents in
// this side.
std::vector<std::string> Side::parents(std::string_view identifier) const {
  auto found = find(identifier);
  return found ? identifiers_of(parents_[*found]) : std::vector<std::string>{};
}

std::vector<std::string> Side::partners(std::string_view identifier) const {
  auto found = find(identifier);
  return found ? identifiers_of(partners_[*found]) : std::vector<std::string>{};
}

std::vector<std::string> Side::children(std::string_view identifier) const {
  auto found = find(identifier);
  return found ? identifiers_of(children_[*found]) : std::vector<std::string>{};
}

// Throws for an unknown identifier, unlike the lists of relatives above.
std::pair<std::string, std::string> Side::name_key(std::string_view identifier) const {
  auto [first, last] = name_key(index_of(identifier));
  return {std::string(first), std::string(last)};
}

const std::string& Side::last(std::string_view identifier) const {
  return last_[index_of(identifier)];
}

const std::vector<std::string>& Side::first(std::string_view identifier) const {
  return first_[index_of(identifier)];
}

// ---------------------------------------------------------------------------
// Name, date and place evidence.

double same_last_name(std::string_view first, std::string_view second) {
  return memo_same_last_name(first, second);
}

// Both texts must already be normalised, since words are compared as they stand. nullopt means a
// contradiction; unknown first names give 0.05 without a reason.
std::optional<Evidence> first_names_joined(std::string_view first, std::string_view second) {
  const FirstNamesOutcome outcome = memo_first_names(first, second);
  if (outcome == FirstNamesOutcome::CONTRADICTION) return std::nullopt;
  Evidence evidence{first_names_score(outcome), std::nullopt};
  if (auto reason = first_names_reason(outcome)) evidence.reason = std::string(*reason);
  return evidence;
}

std::optional<Evidence> first_names(const std::vector<std::string>& first,
                                    const std::vector<std::string>& second) {
  return first_names_joined(join_words(first), join_words(second));
}

std::optional<Evidence> years(const std::optional<PartialDate>& first,
                              const std::optional<PartialDate>& second, std::string_view label,
                              double weight) {
  // The form for single calls, with reason texts; the searches prepare their DateFacts once per
  // person.
  return compare_years<true>(DateFacts::of(first), DateFacts::of(second), label, weight);
}

Evidence place(const std::optional<std::string>& first, const std::optional<std::string>& second) {
  if (!first || !second || first->empty() || second->empty()) return {0.0, std::nullopt};
  const std::string_view head = place_head(*first);
  const std::string key = normalize(head);
  // The part after the comma is ignored, so "Lyon, Rhône" and "LYON, France" agree. Two places
  // that both fold to nothing, such as "?", do not count as equal.
  if (!key.empty() && key == normalize(place_head(*second))) {
    return {0.1, "même lieu de naissance (" + support::strip(head) + ")"};
  }
  // A small malus, well below that of a contradicting date, because a birth place may be recorded
  // in different ways.
  return {-0.05, std::nullopt};
}

namespace {

// ---------------------------------------------------------------------------
// Relatives evidence and pair score, with the reason texts built only when
// asked for: the searches score every pair without them and build them again
// for the few pairs they keep.

using Index = Side::Index;
using NameKey = std::pair<std::string_view, std::string_view>;

// Half a name would agree with too many persons, so a relative counts only with first word and
// last name both known.
bool complete(const NameKey& key) { return !key.first.empty() && !key.second.empty(); }

// The first-name comparison of two parents' first first-name words, through
// the search's table when there is one (defined below).
FirstNamesOutcome compare_first_words(const Side& local, Index mine, const Side& foreign, Index theirs,
                                      PairCache* cache);

// Adds up to 0.24 for parents, 0.15 for a partner and 0.10 for children, and takes off 0.15 when
// parents contradict each other. Both variants compute the same score; the flag adds the texts
// alone.
template <bool WithReasons>
RelativesEvidence relatives_impl(const Side& local, const Side& foreign, Index one, Index other,
                                 PairCache* cache = nullptr) {
  RelativesEvidence result;
  const auto& local_parents = local.parents_by_name(one);
  const auto& foreign_parents = foreign.parents_by_name(other);
  // At most a handful of parents: the shared ones fit in a small array.
  std::array<Index, 8> shared_parents{};
  std::size_t shared_count = 0;
  std::vector<Index> more_shared;
  // Relatives must agree exactly on first word and last name; close spellings do not count as
  // shared.
  for (const auto& [holder, parent] : local_parents) {
    const NameKey key = local.name_key(holder);
    if (!complete(key)) continue;
    const bool shared =
        std::any_of(foreign_parents.begin(), foreign_parents.end(),
                    [&](const auto& entry) { return foreign.name_key(entry.first) == key; });
    if (!shared) continue;
    // The count goes on past the array, so the reason text can tell from the position whether a
    // parent is in the array or in the vector.
    if (shared_count < shared_parents.size()) {
      shared_parents[shared_count] = parent;
    } else {
      more_shared.push_back(parent);
    }
    ++shared_count;
  }
  if (shared_count >= 1) {
    // One shared parent gives 0.12, two or more 0.24.
    result.score += std::min(0.24, static_cast<double>(shared_count) * 0.12);
    if constexpr (WithReasons) {
      std::string reason = shared_count > 1 ? "mêmes parents (" : "même parent (";
      for (std::size_t i = 0; i < shared_count; ++i) {
        if (i > 0) reason += " et ";
        const Index parent =
            i < shared_parents.size() ? shared_parents[i] : more_shared[i - shared_parents.size()];
        reason += local.person(parent).first_name;
      }
      reason += ')';
      result.reasons.push_back(std::move(reason));
    }
  } else {
    // Reached only without a shared parent: one parent in common outweighs a disagreement about
    // the other.
    for (Gender gender : {Gender::MALE, Gender::FEMALE}) {
      // The holder of the first complete name key among the parents of this gender.
      auto first_of_gender = [gender](const Side& side,
                                      const auto& parents) -> std::optional<Index> {
        for (const auto& [holder, parent] : parents) {
          // Gender is read from the last parent of a name and the name from the first, following
          // the pairs built by Side::fill.
          if (side.gender(parent) == gender && complete(side.name_key(holder))) return holder;
        }
        return std::nullopt;
      };
      const auto mine = first_of_gender(local, local_parents);
      const auto theirs = first_of_gender(foreign, foreign_parents);
      if (mine && theirs &&
          compare_first_words(local, *mine, foreign, *theirs, cache) == FirstNamesOutcome::CONTRADICTION) {
        result.score -= 0.15;
        // Stops after the first contradiction, so that disagreeing on both parents costs 0.15 and
        // not 0.30.
        break;
      }
    }
  }
  bool shared_partner = false;
  for (Index partner : local.partners(one)) {
    const NameKey key = local.name_key(partner);
    if (!complete(key)) continue;
    // One common partner is enough; further ones add nothing, hence both loops stop.
    for (Index theirs : foreign.partners(other)) {
      if (foreign.name_key(theirs) == key) {
        shared_partner = true;
        break;
      }
    }
    if (shared_partner) break;
  }
  if (shared_partner) {
    result.score += 0.15;
    if constexpr (WithReasons) result.reasons.emplace_back(SAME_PARTNER);
  }
  const auto& mine = local.children_by_first_name(one);
  const auto& theirs = foreign.children_by_first_name(other);
  std::size_t shared_children = 0;
  // Both lists are sorted by first name: count the names they share.
  for (std::size_t i = 0, j = 0; i < mine.size() && j < theirs.size();) {
    const std::string_view my_name = local.name_key(mine[i]).first;
    const std::string_view their_name = foreign.name_key(theirs[j]).first;
    if (my_name < their_name) {
      ++i;
    } else if (their_name < my_name) {
      ++j;
    } else {
      // Neither list holds a name twice, so moving both positions counts a shared name once.
      ++shared_children;
      ++i;
      ++j;
    }
  }
  if (shared_children >= 1) {
    // One shared first name gives 0.05, two or more 0.10.
    result.score += std::min(0.1, static_cast<double>(shared_children) * 0.05);
    if constexpr (WithReasons) {
      result.reasons.push_back(std::to_string(shared_children) + " enfant" +
                               (shared_children > 1 ? "s" : "") + " de même prénom");
    }
  }
  return result;
}

template <bool WithReasons>
Evidence place_evidence(const Side& local, const Side& foreign, Index one, Index other) {
  // A birth place missing on either side gives zero, while two different places give the malus
  // below.
  if (!local.has_birth_place(one) || !foreign.has_birth_place(other)) return {0.0, std::nullopt};
  const std::string& key = local.birth_place_key(one);
  // The keys were folded once by Side::fill; the rule is that of place().
  if (!key.empty() && key == foreign.birth_place_key(other)) {
    Evidence evidence{0.1, std::nullopt};
    if constexpr (WithReasons) {
      evidence.reason = "même lieu de naissance (" + local.birth_place_label(one) + ")";
    }
    return evidence;
  }
  return {-0.05, std::nullopt};
}

// The name comparisons met during one search, by the name numbers of the two
// sides: in a large block the same few names meet over and over, and an
// integer key spares hashing the texts. One table per thread, so that no
// lock is shared by the threads of a search: a comparison the table lacks is
// computed, never asked of the shared memos. An open-addressing table of
// small outcomes; bounded, so that a tree of countless distinct names cannot
// make it grow without limit (past the bound new comparisons are computed
// each time they are met).
class PairTable {
 public:
  template <class Compute>
  std::uint8_t get(std::uint32_t first, std::uint32_t second, Compute&& compute) {
    // Adding 1 leaves 0 free to mark an empty slot. Numbers are counted from 0, so the sum is far
    // from wrapping around.
    const std::uint64_t key = ((static_cast<std::uint64_t>(first) << 32) | second) + 1;
    // Before the first insertion there are no slots and slot_of must not be called, as its shift
    // would be a full 64 bits.
    if (!keys_.empty()) {
      // Linear probing; it ends because insert keeps at least half of the slots empty.
      for (std::size_t slot = slot_of(key);; slot = (slot + 1) & mask_) {
        if (keys_[slot] == key) return values_[slot];
        if (keys_[slot] == 0) break;
      }
    }
    // The value is returned even when insert declines to store it.
    const std::uint8_t value = compute();
    insert(key, value);
    return value;
  }

 private:
  // With at most half of the slots in use, this keeps up to 2,097,152 comparisons, at nine bytes
  // per slot.
  static constexpr std::size_t LARGEST_SIZE = std::size_t{1} << 22;

  std::size_t slot_of(std::uint64_t key) const {
    // Multiplying spreads the key into the high bits, and the shift takes as many of them as a
    // slot number needs; nearby name numbers therefore land far apart.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_) & mask_;
  }

  void insert(std::uint64_t key, std::uint8_t value) {
    // Checked before probing, so that the loop below has an empty slot to reach. An unused table
    // also grows here, as 2 is more than 0.
    if ((used_ + 1) * 2 > keys_.size()) {
      // A full table keeps what it has and stays correct; further comparisons are simply
      // recomputed.
      if (keys_.size() >= LARGEST_SIZE) return;
      grow();
    }
    std::size_t slot = slot_of(key);
    while (keys_[slot] != 0) slot = (slot + 1) & mask_;
    keys_[slot] = key;
    values_[slot] = value;
    ++used_;
  }

  void grow() {
    // Sizes stay powers of two, which the mask and the shift require.
    const std::size_t size = keys_.empty() ? 4096 : keys_.size() * 2;
    std::vector<std::uint64_t> old_keys(size, 0);
    std::vector<std::uint8_t> old_values(size, 0);
    // The swaps leave the new zeroed arrays in the members and the old entries in the local ones.
    old_keys.swap(keys_);
    old_values.swap(values_);
    mask_ = size - 1;
    // For 4096 slots the shift is 52, which leaves the 12 bits that number them.
    shift_ = 64 - static_cast<int>(std::countr_zero(size));
    used_ = 0;
    // The slots depend on the size, so the entries are placed anew. They fill at most a quarter of
    // a doubled table, so insert does not grow again from here.
    for (std::size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] != 0) insert(old_keys[i], old_values[i]);
    }
  }

  std::vector<std::uint64_t> keys_;  // 0: empty slot
  std::vector<std::uint8_t> values_;
  std::size_t mask_ = 0;
  int shift_ = 64;
  std::size_t used_ = 0;
};

}  // namespace

// Its keys are numbers given by particular sides, so one cache must serve one pair of sides: with
// others it would return outcomes of other names. It has no lock and must stay with one thread.
struct PairCache {
  PairTable last_names;
  PairTable first_names;  // first names joined, by first_number
  PairTable first_words;  // first first-name words, by first_word_number
  // Optional and not owned; without it the ancestor test falls back on the graph's own search.
  const LinesOfDescent* lines = nullptr;
};

// Prepares two quick answers about ancestry. Generations can rule a descent out, and the entry and
// exit numbers of a walk along first parents can confirm one; what neither settles is left to the
// graph.
LinesOfDescent::LinesOfDescent(const graph::FamilyGraph& graph)
    : entered_(graph.person_count(), NONE), left_(graph.person_count(), NONE), generation_(graph.person_count(), NONE) {
  const std::size_t count = graph.person_count();
  // The forest's children, by first parent, in lists packed one after the other.
  std::vector<std::uint32_t> first_parent(count, NONE);
  // One place more than persons, so that the children of person i lie from starts[i] up to
  // starts[i + 1].
  std::vector<std::uint32_t> starts(count + 1, 0);
  std::vector<graph::PersonNumber> found;
  for (graph::PersonNumber person = 0; person < count; ++person) {
    graph.parent_numbers(person, true, found);
    if (found.empty()) continue;
    first_parent[person] = found.front();
    // Counted one place further on, so that the running sum turns counts into starting positions:
    // counts of 2, 0 and 1 become 0, 2, 2, 3.
    ++starts[found.front() + 1];
  }
  for (std::size_t i = 0; i < count; ++i) starts[i + 1] += starts[i];
  std::vector<std::uint32_t> children(starts[count]);
  // The next free place of each parent's list, a copy because starts itself is needed for the
  // walk.
  std::vector<std::uint32_t> filled(starts.begin(), starts.end() - 1);
  for (graph::PersonNumber person = 0; person < count; ++person) {
    if (first_parent[person] != NONE) children[filled[first_parent[person]]++] = person;
  }
  // Generations in an order where parents come first (persons in a cycle
  // or under one get none).
  std::vector<std::uint32_t> remaining(count, 0);
  // A person enters once all the parents have a generation; the list is both the queue and the
  // order.
  std::vector<std::uint32_t> ready;
  for (graph::PersonNumber person = 0; person < count; ++person) {
    graph.parent_numbers(person, true, found);
    remaining[person] = static_cast<std::uint32_t>(found.size());
    if (found.empty()) {
      generation_[person] = 0;
      ready.push_back(person);
    }
  }
  // Runs by position because the list grows inside the loop, which could invalidate iterators.
  for (std::size_t next = 0; next < ready.size(); ++next) {
    const std::uint32_t parent = ready[next];
    graph.child_numbers(parent, found);
    for (graph::PersonNumber child : found) {
      const std::uint32_t below = generation_[parent] + 1;
      // Keeps the longest line: with parents in generations 0 and 3 a child gets 4. An ancestor
      // thus has a strictly smaller generation than its descendants, which cannot_descend relies
      // on.
      if (generation_[child] == NONE || generation_[child] < below) generation_[child] = below;
      if (--remaining[child] == 0) ready.push_back(child);
    }
  }
  for (graph::PersonNumber person = 0; person < count; ++person) {
    // Someone with one parent outside a cycle and one inside may have received a partial value; it
    // is taken back, as it proves nothing.
    if (remaining[person] != 0) generation_[person] = NONE;
  }
  // Walks from every person without a parent; persons in a cycle stay unnumbered.
  std::uint32_t clock = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;  // person, next child
  for (graph::PersonNumber root = 0; root < count; ++root) {
    // Roots have no parent at all. Someone whose first parents form a cycle is never reached and
    // keeps NONE.
    if (first_parent[root] != NONE) continue;
    entered_[root] = clock++;
    // An explicit stack, so that a very long line of descent cannot exhaust the call stack.
    stack.emplace_back(root, starts[root]);
    while (!stack.empty()) {
      auto& [person, next] = stack.back();
      if (next < starts[person + 1]) {
        // The position advances before the child is pushed: pushing may move the stack and leave
        // the two references dangling.
        const std::uint32_t child = children[next++];
        entered_[child] = clock++;
        stack.emplace_back(child, starts[child]);
      } else {
        // A root with one child gets entry 0 and exit 3, the child 1 and 2: the child's interval
        // lies within its parent's.
        left_[person] = clock++;
        stack.pop_back();
      }
    }
  }
}

// True is a proof; false means unknown, and the caller must then look further.
bool LinesOfDescent::cannot_descend(graph::PersonNumber ancestor, graph::PersonNumber person) const noexcept {
  if (ancestor == person || ancestor >= generation_.size() || person >= generation_.size()) return false;
  if (generation_[ancestor] == NONE || generation_[person] == NONE) return false;
  // A descendant has a greater generation than its ancestors, so a person in generation 3 cannot
  // descend from one in generation 3 or 5.
  return generation_[ancestor] >= generation_[person];
}

// True is a proof, false is not: the walk follows first parents alone, so a descent through
// another parent is not seen. A numbered person counts as descending from itself.
bool LinesOfDescent::descends(graph::PersonNumber ancestor, graph::PersonNumber person) const noexcept {
  if (ancestor >= entered_.size() || person >= entered_.size()) return false;
  if (entered_[ancestor] == NONE || entered_[person] == NONE) return false;
  // The walk enters descendants after their ancestor and leaves them before it, so nested
  // intervals mean descent.
  return entered_[ancestor] <= entered_[person] && left_[person] <= left_[ancestor];
}

namespace {

FirstNamesOutcome compare_first_words(const Side& local, Index mine, const Side& foreign, Index theirs,
                                      PairCache* cache) {
  const std::string_view my_word = local.name_key(mine).first;
  const std::string_view their_word = foreign.name_key(theirs).first;
  // Without a cache the shared memos answer; with one, the outcome comes from the thread's table
  // and no lock is taken.
  if (cache == nullptr) return memo_first_names(my_word, their_word);
  return static_cast<FirstNamesOutcome>(
      cache->first_words.get(local.first_word_number(mine), foreign.first_word_number(theirs),
                             [&] { return static_cast<std::uint8_t>(compute_first_names(my_word, their_word)); }));
}

// Exact comparison works because compute_same_last_name returns the literals 1.0, 0.6 and 0.0. A
// new value there needs a code here, or it would be stored as 0.
std::uint8_t encode_last_name(double score) { return score == 1.0 ? 2 : score == 0.6 ? 1 : 0; }
double decode_last_name(std::uint8_t code) { return code == 2 ? 1.0 : code == 1 ? 0.6 : 0.0; }

// Tests that can exclude the pair come before the costlier evidence. Both variants follow the same
// path and reach the same score, so a quick pass without reasons can decide which pairs are scored
// again with them.
template <bool WithReasons>
std::optional<Scored> score_impl(const Side& local, const Side& foreign, Index one, Index other,
                                 PairCache* cache = nullptr) {
  const Gender mine = local.gender(one);
  const Gender theirs = foreign.gender(other);
  // An unknown gender is compatible with either.
  if (mine != theirs && mine != Gender::UNKNOWN && theirs != Gender::UNKNOWN) {
    return std::nullopt;
  }
  const auto birth =
      compare_years<WithReasons>(local.birth(one), foreign.birth(other), BIRTH_LABEL, BIRTH_WEIGHT);
  // Birth years too far apart exclude the pair, which is also what lets match_sides visit
  // candidates by birth year.
  if (!birth) return std::nullopt;
  // Blocks are made of last names, and without one nothing ties the two persons together.
  if (local.last(one).empty()) return std::nullopt;
  auto compare_last_names = [&] {
    return memo_same_last_name(local.last(one), foreign.last(other));
  };
  // With a cache the comparison is stored as a small code under the two last-name numbers;
  // otherwise it goes through the locked memo.
  const double last = cache != nullptr
                          ? decode_last_name(cache->last_names.get(
                                local.last_number(one), foreign.last_number(other),
                                [&] { return encode_last_name(compute_same_last_name(local.last(one), foreign.last(other))); }))
                          : compare_last_names();
  // Last names that are not even close end the comparison, whatever the other evidence.
  if (last == 0.0) return std::nullopt;
  auto compare_first_names = [&] {
    return memo_first_names(local.first_text(one), foreign.first_text(other));
  };
  const FirstNamesOutcome names =
      cache != nullptr ? static_cast<FirstNamesOutcome>(cache->first_names.get(
                             local.first_number(one), foreign.first_number(other),
                             [&] {
                               return static_cast<std::uint8_t>(
                                   compute_first_names(local.first_text(one), foreign.first_text(other)));
                             }))
                       : compare_first_names();
  const auto death =
      compare_years<WithReasons>(local.death(one), foreign.death(other), DEATH_LABEL, DEATH_WEIGHT);
  if (names == FirstNamesOutcome::CONTRADICTION || !death) return std::nullopt;
  const Evidence birth_place = place_evidence<WithReasons>(local, foreign, one, other);
  RelativesEvidence relatives = relatives_impl<WithReasons>(local, foreign, one, other, cache);

  // The same last name (0.3), first name (0.3) and birth year (0.25), with nothing else known,
  // make 0.85. may_be_duplicate must stay an upper bound of this sum.
  const double total = 0.3 * last + first_names_score(names) + birth->score + death->score +
                       birth_place.score + relatives.score;
  Scored scored;
  if constexpr (WithReasons) {
    scored.reasons.emplace_back(last == 1.0 ? SAME_LAST_NAME : CLOSE_LAST_NAMES);
    if (auto reason = first_names_reason(names)) scored.reasons.emplace_back(*reason);
    if (birth->reason) scored.reasons.push_back(*birth->reason);
    if (death->reason) scored.reasons.push_back(*death->reason);
    if (birth_place.reason) scored.reasons.push_back(*birth_place.reason);
    for (auto& reason : relatives.reasons) scored.reasons.push_back(std::move(reason));
  }
  // Names and birth place alone do not ground a pair, since namesakes of one village share them. A
  // date or the relatives must speak for it.
  scored.grounded = birth->score > 0 || death->score > 0 || relatives.score > 0;
  // Full agreement can add up to more than 1 and contradictions can take the sum below 0.
  scored.score = std::max(0.0, std::min(1.0, total));
  return scored;
}

}  // namespace

RelativesEvidence relatives(const Side& local, const Side& foreign, Index one, Index other) {
  return relatives_impl<true>(local, foreign, one, other);
}

std::optional<Scored> score(const Side& local, const Side& foreign, Index one, Index other) {
  return score_impl<true>(local, foreign, one, other);
}

std::optional<Scored> score(const Side& local, const Side& foreign, std::string_view one,
                            std::string_view other) {
  auto mine = local.find(one);
  auto theirs = foreign.find(other);
  if (!mine || !theirs) {
    // Thrown for an unknown identifier on either side, before anything is compared.
    throw std::out_of_range("person not part of the matching side");
  }
  return score(local, foreign, *mine, *theirs);
}

// ---------------------------------------------------------------------------
// One-to-one assignment.

std::vector<Match> assign(const std::vector<Candidate>& candidates) {
  // The views point into the candidates, which must stay unchanged during the call. Every
  // candidate's score is listed, including those too low to be paired, as they too can be rivals.
  std::unordered_map<std::string_view, std::vector<double>> best_local;
  std::unordered_map<std::string_view, std::vector<double>> best_foreign;
  for (const Candidate& candidate : candidates) {
    best_local.try_emplace(candidate.local).first->second.push_back(candidate.score);
    best_foreign.try_emplace(candidate.foreign).first->second.push_back(candidate.score);
  }
  std::vector<const Candidate*> order;
  order.reserve(candidates.size());
  for (const Candidate& candidate : candidates) order.push_back(&candidate);
  // Best first, then by identifiers, so that ties do not depend on the order in which the
  // candidates were found.
  std::stable_sort(order.begin(), order.end(), [](const Candidate* a, const Candidate* b) {
    if (a->score != b->score) return a->score > b->score;
    if (a->local != b->local) return a->local < b->local;
    return a->foreign < b->foreign;
  });
  std::unordered_set<std::string_view> taken_local;
  std::unordered_set<std::string_view> taken_foreign;
  std::vector<Match> matches;
  for (const Candidate* candidate : order) {
    // Greedy: once a pair is taken, later candidates of either person are passed over, even if
    // that leaves someone unpaired.
    if (candidate->score < DOUBTFUL_SCORE || taken_local.contains(candidate->local) ||
        taken_foreign.contains(candidate->foreign)) {
      continue;
    }
    taken_local.insert(candidate->local);
    taken_foreign.insert(candidate->foreign);
    // The candidate's own score sits in both lists, so an unrivalled
    // candidate counts exactly two scores in its band.
    const double lower = candidate->score - RIVAL_MARGIN;
    std::size_t rivals = 0;
    // The scores of persons already taken stay in the lists, so a rival counts even when it has
    // lost its place.
    for (const auto* scores : {&best_local.find(candidate->local)->second,
                               &best_foreign.find(candidate->foreign)->second}) {
      for (double other : *scores) {
        // Higher scores are not counted, as the band ends at the candidate's own.
        if (lower < other && other <= candidate->score) ++rivals;
      }
    }
    // A lone candidate is counted once in either list, which makes 2; one other score in the band
    // on either side makes 3 and the match is no longer sure.
    const bool unrivalled = rivals <= 2;
    const bool sure = candidate->score >= SURE_SCORE && candidate->grounded && unrivalled;
    // Rounded for output alone; thresholds and rivals were judged on the full score.
    matches.push_back(Match{candidate->local, candidate->foreign,
                            support::round_to(candidate->score, 2), sure, candidate->reasons});
  }
  return matches;
}

// ---------------------------------------------------------------------------
// Namesakes.

bool namesakes(const Side& side, Index one, Index other) { return namesakes(side, one, other, nullptr); }

// True when two similar persons of one tree must be different people, although their score may be
// high. The tests go from names to family links to dates, and one is enough.
bool namesakes(const Side& side, Index one, Index other, PairCache* cache) {
  const auto& my_names = side.first(one);
  const auto& their_names = side.first(other);
  // "jean pierre" and "jean paul" are told apart, but not "jean" and "jean pierre", where the
  // second name may just be missing.
  if (my_names.size() >= 2 && their_names.size() >= 2 &&
      !std::equal(my_names.begin() + 1, my_names.end(), their_names.begin() + 1,
                  their_names.end())) {
    return true;
  }
  // Either one an ancestor of the other (adoptive links followed); a person
  // the graph does not know has no ancestor but itself.
  const graph::PersonNumber mine = side.graph_number(one);
  const graph::PersonNumber theirs = side.graph_number(other);
  // A walk is needed only between a person with parents and one with children.
  using Potential = Side::Potential;
  const std::uint16_t my_links = side.potential(one).known;
  const std::uint16_t their_links = side.potential(other).known;
  // The other person can be an ancestor only if this one has parents and the other has children.
  // These bits come from the whole graph, so skipping the search loses no descent.
  const bool may_descend = (my_links & Potential::HAS_PARENTS) != 0 && (their_links & Potential::HAS_CHILDREN) != 0;
  const bool may_ascend = (their_links & Potential::HAS_PARENTS) != 0 && (my_links & Potential::HAS_CHILDREN) != 0;
  const LinesOfDescent* lines = cache != nullptr ? cache->lines : nullptr;
  auto is_ancestor = [&](graph::PersonNumber ancestor, graph::PersonNumber person) {
    if (lines != nullptr) {
      // Both quick answers are proofs; the graph is searched when neither applies.
      if (lines->descends(ancestor, person)) return true;
      if (lines->cannot_descend(ancestor, person)) return false;
    }
    return side.graph().is_ancestor(ancestor, person);
  };
  if ((may_descend && is_ancestor(theirs, mine)) || (may_ascend && is_ancestor(mine, theirs))) return true;
  const auto& partners = side.partners(one);
  // Two partners of one couple are two persons, even under the same name.
  if (std::find(partners.begin(), partners.end(), other) != partners.end()) return true;
  const DateFacts& my_birth = side.birth(one);
  const DateFacts& their_birth = side.birth(other);
  const bool both_born = my_birth.known && their_birth.known;
  // Stricter than the scoring, which still accepts precise births up to five years apart between
  // two trees.
  if (both_born && (my_birth.year - their_birth.year > 1 || their_birth.year - my_birth.year > 1)) {
    return true;
  }
  const auto& my_parents = side.parents(one);
  const auto& their_parents = side.parents(other);
  const bool shared_parent = std::any_of(my_parents.begin(), my_parents.end(), [&](Index parent) {
    return std::find(their_parents.begin(), their_parents.end(), parent) != their_parents.end();
  });
  // Two children of one parent are taken as siblings unless both are known to be born in the same
  // year; with a birth year missing they count as siblings too.
  if (shared_parent && !(both_born && my_birth.year == their_birth.year)) return true;
  for (Gender gender : {Gender::MALE, Gender::FEMALE}) {
    auto first_of_gender = [&](const std::vector<Index>& parents) -> std::optional<Index> {
      for (Index parent : parents) {
        if (side.gender(parent) == gender) return parent;
      }
      return std::nullopt;
    };
    // The first parent of this gender on either side; a parent of unknown gender is not compared.
    const auto ours = first_of_gender(my_parents);
    const auto others = first_of_gender(their_parents);
    auto compare = [&] { return memo_first_names(side.first_text(*ours), side.first_text(*others)); };
    // The same parent on both sides needs no comparison. The presence tests come first because the
    // lambdas dereference both values.
    if (ours && others && *ours != *others &&
        (cache != nullptr ? static_cast<FirstNamesOutcome>(cache->first_names.get(
                                side.first_number(*ours), side.first_number(*others),
                                [&] {
                                  return static_cast<std::uint8_t>(
                                      compute_first_names(side.first_text(*ours), side.first_text(*others)));
                                }))
                          : compare()) == FirstNamesOutcome::CONTRADICTION) {
      return true;
    }
  }
  return false;
}

namespace {

// ---------------------------------------------------------------------------
// Pairing of two trees.

std::vector<Match> match_sides(const Side& local, const Side& foreign, bool prune) {
  // Blocks hold the local persons; a foreign person is then compared with the block of the same
  // key.
  std::unordered_map<std::string_view, std::vector<Index>> blocks;
  for (Index i = 0; i < local.size(); ++i) {
    blocks.try_emplace(local.block_key(i)).first->second.push_back(i);
  }
  std::unordered_map<std::string_view, BlockGroups> grouped;
  if (prune) {
    for (const auto& [key, members] : blocks) {
      // Persons without a last name are left out, which changes no result: score_impl refuses them
      // anyway.
      if (!key.empty()) grouped.emplace(key, group_block(local, members));
    }
  }

  std::vector<Candidate> candidates;
  // Serves this pair of sides in this call, which runs on one thread.
  PairCache cache;
  for (Index other = 0; other < foreign.size(); ++other) {
    const std::string& identifier = foreign.identifier(other);
    // An identifier found in both trees marks a copied tree, provided that the last names are at
    // least close, as unrelated trees may use the same identifiers.
    if (auto same = local.find(identifier);
        same && memo_same_last_name(local.last(*same), foreign.last(other)) != 0.0) {
      candidates.push_back(
          Candidate{1.0, identifier, identifier, {std::string(SAME_RECORD)}, true});
      // The shared record is this foreign person's one candidate; the block is not searched.
      continue;
    }
    auto consider = [&](Index one) {
      constexpr double lowest = DOUBTFUL_SCORE - RELATIVE_BONUS;
      if (prune) {
        // Scored without reasons first; most pairs fall short of the bound.
        auto quick = score_impl<false>(local, foreign, one, other, &cache);
        // The same floor as below, applied to the same score, so this saves the reason texts
        // without losing a candidate.
        if (!quick || quick->score < lowest) return;
      }
      auto scored = score_impl<true>(local, foreign, one, other);
      // Candidates below DOUBTFUL_SCORE are kept because the bonus may still raise them; assign
      // ignores them until then.
      if (scored && scored->score >= lowest) {
        candidates.push_back(Candidate{scored->score, local.identifier(one), identifier,
                                       std::move(scored->reasons), scored->grounded});
      }
    };
    const std::string& key = foreign.block_key(other);
    if (prune) {
      auto found = grouped.find(key);
      // No local person has these first letters. A foreign person without a last name also ends
      // here.
      if (found == grouped.end()) continue;
      const std::size_t slot = gender_slot(foreign.gender(other));
      const DateFacts& birth = foreign.birth(other);
      const std::optional<int> year = birth.known ? std::optional<int>(birth.year) : std::nullopt;
      for (std::size_t group = 0; group < 3; ++group) {
        // Slot 2 goes with every other slot, as score_impl accepts an unknown gender against
        // either; apart from that, slots must be equal.
        if (slot != 2 && group != 2 && group != slot) continue;
        // compare_years accepts vague births up to 15 years apart, so a smaller limit here would
        // lose pairs that the scoring allows.
        visit_compatible(found->second[group], year, LARGEST_TOLERATED_BIRTH_GAP, consider);
      }
    } else if (auto found = blocks.find(key); found != blocks.end()) {
      for (Index one : found->second) consider(one);
    }
  }

  // This first assignment only serves to find the sure pairs; its doubtful ones support nobody.
  const std::vector<Match> first = assign(candidates);
  std::unordered_map<Index, Index> paired;  // foreign person -> local person
  for (const Match& match : first) {
    // An assignment uses a foreign person once, so no entry competes for the same key.
    if (match.sure) paired.emplace(*foreign.find(match.foreign), *local.find(match.local));
  }

  std::vector<Candidate> boosted;
  boosted.reserve(candidates.size());
  for (Candidate& candidate : candidates) {
    const Index one = *local.find(candidate.local);
    const Index other = *foreign.find(candidate.foreign);
    // Whether one of these foreign relatives is surely paired with a parent or partner of the
    // local person.
    auto supported = [&](const std::vector<Index>& relatives) {
      return std::any_of(relatives.begin(), relatives.end(), [&](Index relative) {
        auto found = paired.find(relative);
        if (found == paired.end()) return false;
        const auto& parents = local.parents(one);
        const auto& partners = local.partners(one);
        return std::find(parents.begin(), parents.end(), found->second) != parents.end() ||
               std::find(partners.begin(), partners.end(), found->second) != partners.end();
      });
    };
    const bool support = supported(foreign.parents(other)) || supported(foreign.partners(other));
    // A score of 1.0 has nothing to gain and keeps its reasons as they are.
    if (support && candidate.score < 1.0) {
      candidate.reasons.emplace_back(RELATIVES_PAIRED);
      // The candidate becomes grounded, because the paired relative is evidence in itself. One at
      // the floor of 0.30 just reaches DOUBTFUL_SCORE.
      boosted.push_back(Candidate{std::min(1.0, candidate.score + RELATIVE_BONUS),
                                  std::move(candidate.local), std::move(candidate.foreign),
                                  std::move(candidate.reasons), true});
    } else {
      boosted.push_back(std::move(candidate));
    }
  }

  // Assigned afresh from all candidates: the bonus can change who is paired with whom, not just
  // the scores.
  std::vector<Match> result = assign(boosted);
  // Sure matches first, then by rounded score; the local identifier settles ties and occurs once
  // in the result.
  std::stable_sort(result.begin(), result.end(), [](const Match& a, const Match& b) {
    if (a.sure != b.sure) return a.sure;
    if (a.score != b.score) return a.score > b.score;
    return a.local < b.local;
  });
  return result;
}

// ---------------------------------------------------------------------------
// Duplicates within one tree.

Duplicate make_duplicate(const Side& side, Index one, Index other, Scored scored) {
  // The smaller identifier goes first, so that a pair has one form whichever person was met first.
  const std::string& mine = side.identifier(one);
  const std::string& theirs = side.identifier(other);
  const bool ordered = mine < theirs;
  return Duplicate{ordered ? mine : theirs, ordered ? theirs : mine,
                   support::round_to(scored.score, 2), std::move(scored.reasons)};
}

bool is_duplicate(const std::optional<Scored>& scored) {
  // Tested on the full score, before make_duplicate rounds it.
  return scored && scored->score >= DUPLICATE_SCORE && scored->grounded;
}

}  // namespace

// Higher scores first, then identifiers, so two different pairs never tie and the order does not
// depend on how the pairs were found. Scores here are already rounded.
bool comes_before(const Duplicate& a, const Duplicate& b) noexcept {
  if (a.score != b.score) return a.score > b.score;
  if (a.first != b.first) return a.first < b.first;
  return a.second < b.second;
}

void sort_duplicates(std::vector<Duplicate>& duplicates) {
  std::stable_sort(duplicates.begin(), duplicates.end(), comes_before);
}

std::string block_key_of(std::string_view last_name) {
  // The same steps as for the block keys in Side::fill; if the two drifted apart, a person would
  // be looked for in the wrong block.
  std::string last = normalize(last_name);
  std::erase(last, ' ');
  return first_code_points(last, BLOCK_LENGTH);
}

bool takes_part_in_duplicates(const Side& side, Index index) {
  // Without dates or relatives a pair cannot be grounded, so such a person can be left out of a
  // duplicate search beforehand.
  return side.birth(index).known || side.death(index).known || !side.parents(index).empty() ||
         !side.partners(index).empty() || !side.children(index).empty();
}

// Computes from small integers the highest score the pair could reach. False is a proof that it is
// no duplicate; true only means that it must be scored. The numbers compared belong to one side,
// so both persons must come from it.
bool may_be_duplicate(const Side& side, Index one, Index other) noexcept {
  using Potential = Side::Potential;
  const Potential& mine = side.potential(one);
  const Potential& theirs = side.potential(other);
  // A fact counts as evidence only when both persons have it.
  const std::uint16_t both = mine.known & theirs.known;
  const bool born = (both & Potential::BORN) != 0;
  const bool died = (both & Potential::DIED) != 0;
  // A single relative on each side is shared only under one name.
  auto single_apart = [](std::uint8_t count, std::uint8_t other_count, std::uint32_t key, std::uint32_t other_key) {
    // One known parent on either side, "jean martin" and "paul martin", cannot be shared. With
    // several on a side the names are not looked at and the bound stays generous.
    return count == 1 && other_count == 1 && key != other_key;
  };
  const std::uint8_t parents =
      single_apart(mine.parents, theirs.parents, mine.parent_key, theirs.parent_key) ? 0 : std::min(mine.parents, theirs.parents);
  const bool partners = mine.partners > 0 && theirs.partners > 0 &&
                        !single_apart(mine.partners, theirs.partners, mine.partner_key, theirs.partner_key);
  const std::uint8_t children = single_apart(mine.children, theirs.children, mine.child_word, theirs.child_word)
                                    ? 0
                                    : std::min(mine.children, theirs.children);
  // The weights and caps of relatives_impl, without its malus, since a bound from above must leave
  // out whatever lowers the score.
  const double relatives = std::min(0.24, static_cast<double>(parents) * 0.12) + (partners ? 0.15 : 0.0) +
                           std::min(0.1, static_cast<double>(children) * 0.05);
  // Grounding needs a positive date or relatives evidence.
  if (!born && !died && relatives <= 0.0) return false;
  // Different last names may still be close, which is worth 0.3 * 0.6 = 0.18.
  const double last = mine.last_number == theirs.last_number ? 0.3 : 0.3 * 0.6;
  // Different first words leave at most a word shared further on, and two
  // single words at most a close spelling.
  double first = 0.05;
  if ((both & Potential::NAMED) != 0) {
    // The same first word gives 0.3. Otherwise two single words can at best be close (0.12), and
    // longer names may share a later word (0.2).
    first = mine.first_word_number == theirs.first_word_number ? 0.3 : (both & Potential::ONE_WORD) != 0 ? 0.12 : 0.2;
  }
  // The same day counts only between two dates with a day, neither vague.
  const double dates = (born ? BIRTH_WEIGHT + ((both & Potential::BORN_ON_DAY) != 0 ? 0.05 : 0.0) : 0.0) +
                       (died ? DEATH_WEIGHT + ((both & Potential::DIED_ON_DAY) != 0 ? 0.05 : 0.0) : 0.0);
  // Assumes the same place, even if the places turn out to differ.
  const double place = (both & Potential::PLACED) != 0 ? 0.1 : 0.0;
  // A margin far above the rounding of the true sum keeps every pair that
  // could reach the threshold.
  return last + first + dates + place + relatives >= DUPLICATE_SCORE - 1e-9;
}

// Repeats the cheapest tests of namesakes on prepared numbers, so that many pairs are dropped
// before scoring. False settles nothing, and the full test follows.
bool namesakes_by_names_or_births(const Side& side, Index one, Index other) noexcept {
  const Side::Potential& mine = side.potential(one);
  const Side::Potential& theirs = side.potential(other);
  // Both persons must have words after the first; equal numbers mean equal words in the same
  // order.
  if (mine.tail_number != Side::Potential::NO_TAIL && theirs.tail_number != Side::Potential::NO_TAIL &&
      mine.tail_number != theirs.tail_number) {
    return true;
  }
  const DateFacts& my_birth = side.birth(one);
  const DateFacts& their_birth = side.birth(other);
  return my_birth.known && their_birth.known &&
         (my_birth.year - their_birth.year > NAMESAKE_BIRTH_GAP || their_birth.year - my_birth.year > NAMESAKE_BIRTH_GAP);
}

// Keeps the pointer without owning it, so the lines must outlive the scorer. They must also come
// from the graph of the side searched, as persons are looked up in them by number.
DuplicateScorer::DuplicateScorer(const LinesOfDescent* lines) : cache_(std::make_unique<PairCache>()) {
  cache_->lines = lines;
}
// Defined here because the unique_ptr needs the complete PairCache to destroy it.
DuplicateScorer::~DuplicateScorer() = default;

std::optional<double> DuplicateScorer::duplicate_score(const Side& side, Index a, Index b) {
  // The person met first in the tree's order stands on the local side.
  const Index one = std::min(a, b);
  // Orders the pair by index, so that (a, b) and (b, a) give the same result and use the same
  // cache entries.
  const Index other = std::max(a, b);
  // Two tests without any text comparison or graph search, which spare most of the work for
  // hopeless pairs.
  if (!may_be_duplicate(side, one, other) || namesakes_by_names_or_births(side, one, other)) return std::nullopt;
  auto scored = score_impl<false>(side, side, one, other, cache_.get());
  // namesakes comes after the threshold, because it may have to search the graph for an ancestor.
  if (!is_duplicate(scored) || namesakes(side, one, other, cache_.get())) return std::nullopt;
  // The full score; rounding takes place in the record.
  return scored->score;
}

// The reasons are built only for a pair that has passed.
std::optional<Duplicate> DuplicateScorer::test(const Side& side, Index a, Index b) {
  if (!duplicate_score(side, a, b)) return std::nullopt;
  return record(side, a, b);
}

// Tests nothing itself: the pair must have passed duplicate_score, as the result of the scoring is
// dereferenced without a check.
Duplicate DuplicateScorer::record(const Side& side, Index a, Index b) {
  const Index one = std::min(a, b);
  const Index other = std::max(a, b);
  return make_duplicate(side, one, other, *score_impl<true>(side, side, one, other, cache_.get()));
}

std::vector<Match> find_matches_unpruned(const std::vector<Person>& local_persons,
                                         const graph::FamilyGraph& local_graph,
                                         const std::vector<Person>& foreign_persons,
                                         const graph::FamilyGraph& foreign_graph) {
  const Side local(local_persons, local_graph);
  const Side foreign(foreign_persons, foreign_graph);
  // Scores each block completely, without grouping by gender and birth year or a quick first pass.
  return match_sides(local, foreign, false);
}

std::vector<Duplicate> find_duplicates_unpruned(const std::vector<Person>& persons,
                                                const graph::FamilyGraph& graph) {
  const Side side(persons, graph);
  support::OrderedMap<std::string, std::vector<Index>> blocks;
  // An ordered map, so blocks come in the order of their first person and not in that of a hash.
  for (Index i = 0; i < side.size(); ++i) blocks.get_or_insert(side.block_key(i)).push_back(i);
  std::vector<Duplicate> duplicates;
  for (const auto& [key, members] : blocks) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      // The lower index comes first, as in DuplicateScorer, so that reason texts quote the same
      // person's spelling.
      for (std::size_t j = i + 1; j < members.size(); ++j) {
        auto scored = score(side, side, members[i], members[j]);
        // Persons without a last name share the empty block, but score refuses them, so they yield
        // no duplicate.
        if (!is_duplicate(scored) || namesakes(side, members[i], members[j])) continue;
        duplicates.push_back(make_duplicate(side, members[i], members[j], std::move(*scored)));
      }
    }
  }
  sort_duplicates(duplicates);
  return duplicates;
}

}  // namespace detail

std::vector<Match> find_matches(const std::vector<Person>& local_persons,
                                const graph::FamilyGraph& local_graph,
                                const std::vector<Person>& foreign_persons,
                                const graph::FamilyGraph& foreign_graph) {
  // The two sides point to the caller's persons and graphs and are dropped when the call ends.
  const detail::Side local(local_persons, local_graph);
  const detail::Side foreign(foreign_persons, foreign_graph);
  // Pruned: local persons are grouped by gender and birth year, and reasons are built only for
  // pairs that pass the floor.
  return detail::match_sides(local, foreign, true);
}

}  // namespace corvanthel::domain::matching
