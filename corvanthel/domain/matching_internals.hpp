// Internal to person matching: the pieces that find_matches and
// find_duplicates (matching.hpp) are made of, open to their tests and
// benchmarks. The matching view of one tree (Side), each kind of evidence,
// the pair score, the one-to-one assignment, and both searches without
// their exact prunings (the plain searches that the pruned ones must agree
// with).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/matching.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::domain::matching {

namespace detail {

// A contribution to the pair score and the French reason shown for it, if any.
struct Evidence {
  double score = 0.0;
  std::optional<std::string> reason;

  friend bool operator==(const Evidence&, const Evidence&) = default;
};

// What the date evidence reads of a date: its year, month and day (0 for
// none), and whether its qualifier makes it vague here.
struct DateFacts {
  bool known = false;
  bool vague = false;
  int year = 0;
  int month = 0;
  int day = 0;

  static DateFacts of(const std::optional<models::PartialDate>& date);
};

// The matching view of one tree: the persons taking part, their folded names
// and their relatives among those persons. It points into the persons and the
// graph it was built from, which must outlive it; once built it never changes
// and may be read from several threads.
class Side {
 public:
  using Index = std::uint32_t;

  // When two persons share an identifier the later one takes the earlier
  // one's place.
  Side(const std::vector<models::Person>& persons, const graph::FamilyGraph& graph);
  Side(std::vector<const models::Person*> persons, const graph::FamilyGraph& graph);
  // The side would point into temporaries.
  Side(std::vector<models::Person>&&, const graph::FamilyGraph&) = delete;
  Side(const std::vector<models::Person>&, graph::FamilyGraph&&) = delete;
  Side(std::vector<const models::Person*>, graph::FamilyGraph&&) = delete;

  std::size_t size() const { return persons_.size(); }
  const graph::FamilyGraph& graph() const { return *graph_; }
  // Dense position of a person in the order of the persons, or nullopt.
  std::optional<Index> find(std::string_view identifier) const;
  bool contains(std::string_view identifier) const { return find(identifier).has_value(); }

  const std::string& identifier(Index index) const { return identifiers_[index]; }
  const models::Person& person(Index index) const { return *persons_[index]; }
  // Copies of the facts every pair reads, packed for the pair loops.
  models::Gender gender(Index index) const { return gender_[index]; }
  const DateFacts& birth(Index index) const { return birth_[index]; }
  const DateFacts& death(Index index) const { return death_[index]; }
  // The folded last name, every blank removed (may be empty).
  const std::string& last(Index index) const { return last_[index]; }
  // The folded first name: its words joined by single blanks (may be empty).
  const std::string& first_text(Index index) const { return first_text_[index]; }
  const std::vector<std::string>& first(Index index) const { return first_[index]; }
  // The same number for persons of this side whose folded first names (last
  // names) are equal.
  std::uint32_t first_number(Index index) const { return first_number_[index]; }
  std::uint32_t last_number(Index index) const { return last_number_[index]; }
  // The same for equal first first-name words.
  std::uint32_t first_word_number(Index index) const { return first_word_number_[index]; }
  // The leading BLOCK_LENGTH code points of `last`.
  const std::string& block_key(Index index) const { return block_key_[index]; }
  // Relatives among the side's persons, in the graph's order, repeats kept.
  const std::vector<Index>& parents(Index index) const { return parents_[index]; }
  const std::vector<Index>& partners(Index index) const { return partners_[index]; }
  const std::vector<Index>& children(Index index) const { return children_[index]; }
  // The first first-name word (or the empty text), then `last`.
  std::pair<std::string_view, std::string_view> name_key(Index index) const;
  // For the relatives evidence, prepared once per person: the parents by name
  // key, in the order each key was first met, as (the parent that first bore
  // the key, the last parent that bears it); and one child for each distinct
  // non-empty first first-name word, in the order of those words.
  const std::vector<std::pair<Index, Index>>& parents_by_name(Index index) const {
    return parents_by_name_[index];
  }
  const std::vector<Index>& children_by_first_name(Index index) const {
    return children_by_first_name_[index];
  }
  // The birth place folded as the place evidence compares it (its text up to
  // the first comma), and that part as written, trimmed; both empty when the
  // place is absent or the empty text.
  bool has_birth_place(Index index) const { return has_birth_place_[index] != 0; }
  const std::string& birth_place_key(Index index) const { return birth_place_key_[index]; }
  const std::string& birth_place_label(Index index) const { return birth_place_label_[index]; }
  // The person's number in the graph, or graph::NO_PERSON.
  graph::PersonNumber graph_number(Index index) const { return numbers_[index]; }
  // Upper bounds of what the relatives evidence can find for a pair of this
  // person: parents with a complete name key (first first-name word and last
  // name, both non-empty), partners with one, children with distinct first
  // first-name words.
  std::uint32_t complete_parent_count(Index index) const { return potential_[index].parents; }
  std::uint32_t complete_partner_count(Index index) const { return potential_[index].partners; }
  // What bounds a pair's score and what the namesakes tests read of names
  // and dates, packed for the pair loops: the last-name number; whether
  // birth, death, birth place and first name are known, whether the birth
  // (death) has a day and is not vague, whether the first name is one word,
  // and whether the graph knows filiation parents (children) of the person;
  // the three counts above (saturated at 255); the number of the first
  // first-name word; the number of the words after it, the same for equal
  // words (NO_TAIL for fewer than two words); and, where a count above is 1,
  // the number of that parent's or partner's name key (the same for equal
  // keys) and of that child's first first-name word.
  struct Potential {
    std::uint32_t last_number = 0;
    std::uint16_t known = 0;
    std::uint8_t parents = 0;
    std::uint8_t partners = 0;
    std::uint8_t children = 0;
    std::uint32_t first_word_number = 0;
    std::uint32_t tail_number = NO_TAIL;
    std::uint32_t parent_key = NO_TAIL;
    std::uint32_t partner_key = NO_TAIL;
    std::uint32_t child_word = NO_TAIL;
    static constexpr std::uint16_t BORN = 1, DIED = 2, PLACED = 4, NAMED = 8, BORN_ON_DAY = 16, DIED_ON_DAY = 32,
                                   ONE_WORD = 64, HAS_PARENTS = 128, HAS_CHILDREN = 256;
    static constexpr std::uint32_t NO_TAIL = 0xFFFFFFFFu;
  };
  const Potential& potential(Index index) const { return potential_[index]; }

  // The same, by identifier (the identifier must be one of the side's persons).
  std::vector<std::string> parents(std::string_view identifier) const;
  std::vector<std::string> partners(std::string_view identifier) const;
  std::vector<std::string> children(std::string_view identifier) const;
  std::pair<std::string, std::string> name_key(std::string_view identifier) const;
  const std::string& last(std::string_view identifier) const;
  const std::vector<std::string>& first(std::string_view identifier) const;

 private:
  void fill(std::vector<const models::Person*> persons);
  Index index_of(std::string_view identifier) const;
  std::vector<std::string> identifiers_of(const std::vector<Index>& indexes) const;

  const graph::FamilyGraph* graph_;
  std::vector<const models::Person*> persons_;
  std::vector<std::string> identifiers_;
  std::vector<models::Gender> gender_;
  std::vector<DateFacts> birth_;
  std::vector<DateFacts> death_;
  std::unordered_map<std::string, Index, support::StringHash, std::equal_to<>> index_;
  std::vector<std::string> last_;
  std::vector<std::string> first_text_;
  std::vector<std::vector<std::string>> first_;
  std::vector<std::string> first_word_;
  std::vector<std::uint32_t> first_number_;
  std::vector<std::uint32_t> last_number_;
  std::vector<std::uint32_t> first_word_number_;
  std::vector<std::string> block_key_;
  std::vector<char> has_birth_place_;
  std::vector<std::string> birth_place_key_;
  std::vector<std::string> birth_place_label_;
  std::vector<std::vector<Index>> parents_;
  std::vector<std::vector<Index>> partners_;
  std::vector<std::vector<Index>> children_;
  std::vector<std::vector<std::pair<Index, Index>>> parents_by_name_;
  std::vector<std::vector<Index>> children_by_first_name_;
  std::vector<graph::PersonNumber> numbers_;
  std::vector<Potential> potential_;
};

// 1.0 for equal last-name keys, 0.6 for a close spelling variant, else 0.0.
// Memoised.
double same_last_name(std::string_view first, std::string_view second);
// Evidence from two sequences of first-name words, or nullopt when they
// contradict each other. Memoised.
std::optional<Evidence> first_names(const std::vector<std::string>& first,
                                    const std::vector<std::string>& second);
// The same, with each sequence given as its words joined by single blanks.
std::optional<Evidence> first_names_joined(std::string_view first, std::string_view second);
// Evidence from two dates of the same event, or nullopt when they contradict.
std::optional<Evidence> years(const std::optional<models::PartialDate>& first,
                              const std::optional<models::PartialDate>& second,
                              std::string_view label, double weight);
// Evidence from two birth places.
Evidence place(const std::optional<std::string>& first, const std::optional<std::string>& second);

struct RelativesEvidence {
  double score = 0.0;
  std::vector<std::string> reasons;
};
RelativesEvidence relatives(const Side& local, const Side& foreign, Side::Index one,
                            Side::Index other);

// The pair score: unrounded, clamped to [0, 1], with its reasons and whether it
// rests on more than names.
struct Scored {
  double score = 0.0;
  std::vector<std::string> reasons;
  bool grounded = false;
};
std::optional<Scored> score(const Side& local, const Side& foreign, Side::Index one,
                            Side::Index other);
std::optional<Scored> score(const Side& local, const Side& foreign, std::string_view one,
                            std::string_view other);

struct Candidate {
  double score = 0.0;  // unrounded
  std::string local;
  std::string foreign;
  std::vector<std::string> reasons;
  bool grounded = false;
};
// The one-to-one assignment, best score first; matches in the order kept.
std::vector<Match> assign(const std::vector<Candidate>& candidates);

struct PairCache;

// The lines of descent of a graph, for the namesakes' ancestor test: every
// person with a filiation parent is hung under its first one, and a walk of
// that forest numbers each person on entering and on leaving, so that the
// persons under one person are those numbered within its two numbers; and
// each person's generation. Built once per search; read-only afterwards.
class LinesOfDescent {
 public:
  explicit LinesOfDescent(const graph::FamilyGraph& graph);
  // True only when `ancestor` is `person` or above it along first parents,
  // hence an ancestor; false says nothing (the line may go through another
  // parent). Persons in a cycle of filiation links are on no line.
  bool descends(graph::PersonNumber ancestor, graph::PersonNumber person) const noexcept;
  // True only when `ancestor`, another person than `person`, is not an
  // ancestor of it: its generation (the longest line of filiation above a
  // person) is not above the person's. False says nothing.
  bool cannot_descend(graph::PersonNumber ancestor, graph::PersonNumber person) const noexcept;

 private:
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
  std::vector<std::uint32_t> entered_;
  std::vector<std::uint32_t> left_;
  std::vector<std::uint32_t> generation_;
};

// True when two persons with matching names are clearly two persons. The
// name comparisons go through `cache` when one is given.
bool namesakes(const Side& side, Side::Index one, Side::Index other);
bool namesakes(const Side& side, Side::Index one, Side::Index other, PairCache* cache);

// The block key of a last name as written: the leading BLOCK_LENGTH code
// points of its folded form without blanks (the key of Side::block_key).
std::string block_key_of(std::string_view last_name);

// Whether a person of the side takes part in the duplicate search: one
// without birth date, death date or relatives gives no evidence beyond names
// and places to any pair, so none of its pairs is grounded.
bool takes_part_in_duplicates(const Side& side, Side::Index index);

// False only when the pair of two persons of one side (`one` on the local
// side) can reach neither DUPLICATE_SCORE nor grounding, whatever the
// comparisons give: the sum of the most each piece of evidence can add.
bool may_be_duplicate(const Side& side, Side::Index one, Side::Index other) noexcept;

// True when the namesakes tests on first names and births alone (a
// different second first name, births more than a year apart) tell the two
// persons apart, whatever their score: such a pair is never a duplicate.
bool namesakes_by_names_or_births(const Side& side, Side::Index one, Side::Index other) noexcept;

// The duplicate test of one pair of a block, with the name comparisons met
// so far kept for the next pairs. One scorer per thread.
class DuplicateScorer {
 public:
  // `lines`, when given, spares most ancestor walks; it must outlive the scorer.
  explicit DuplicateScorer(const LinesOfDescent* lines = nullptr);
  ~DuplicateScorer();
  DuplicateScorer(const DuplicateScorer&) = delete;
  DuplicateScorer& operator=(const DuplicateScorer&) = delete;

  // The duplicate that the pair makes, the person met first in the side's
  // order on the local side, or nullopt.
  std::optional<Duplicate> test(const Side& side, Side::Index a, Side::Index b);
  // The same test, giving only the unrounded score of the duplicate.
  std::optional<double> duplicate_score(const Side& side, Side::Index a, Side::Index b);
  // The duplicate record of a pair that passed the test.
  Duplicate record(const Side& side, Side::Index a, Side::Index b);

 private:
  std::unique_ptr<PairCache> cache_;
};

// The order of find_duplicates' result: by decreasing score, then `first`,
// then `second`.
bool comes_before(const Duplicate& a, const Duplicate& b) noexcept;
// Sorts duplicates in that order.
void sort_duplicates(std::vector<Duplicate>& duplicates);

// Both searches without the exact prunings (blocks of empty names skipped,
// opposite genders and births more than 15 years apart never scored, persons
// without dates nor relatives left out of the duplicate search), which the
// pruned searches must agree with.
std::vector<Match> find_matches_unpruned(const std::vector<models::Person>& local_persons,
                                         const graph::FamilyGraph& local_graph,
                                         const std::vector<models::Person>& foreign_persons,
                                         const graph::FamilyGraph& foreign_graph);
std::vector<Duplicate> find_duplicates_unpruned(const std::vector<models::Person>& persons,
                                                const graph::FamilyGraph& graph);

}  // namespace detail
}  // namespace corvanthel::domain::matching
