// Person matching: recognises the same persons in two family trees (for the
// graph editor, which combines the tree with another tree or a GEDCOM file)
// and probable duplicates inside one tree (for the anomaly search).
//
// Two trees never describe a person the same way, so each pair of persons
// whose folded last names share their first letters gets a score from the
// evidence at hand (names, gender, dates, birth place, names of parents,
// partners and children); a contradiction rules the pair out. Scores are
// doubles summed in a fixed order and compared with the thresholds exactly.
//
// Everything here is pure computation over records the caller owns and never
// modifies. The only shared state is the two bounded memos behind the name
// comparisons of the single-pair functions, guarded by locks; the searches
// keep their comparisons in tables of each thread instead, so that their
// threads share no lock. Since the memoised functions are pure, a memo never
// changes a result. The duplicate search runs its slices on the shared
// worker pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvanthel/domain/graph.hpp"
#include "corvanthel/domain/models.hpp"
#include "corvanthel/support/ordered_map.hpp"

namespace corvanthel::domain::matching {

// Lowest unrounded score of a sure match.
inline constexpr double SURE_SCORE = 0.8;
// Lowest unrounded score of any match kept by the one-to-one assignment;
// candidates are collected from DOUBTFUL_SCORE - RELATIVE_BONUS.
inline constexpr double DOUBTFUL_SCORE = 0.5;
// Width of the band just below a match's score in which another candidate of
// either person counts as a rival.
inline constexpr double RIVAL_MARGIN = 0.1;
// Added once to a candidate whose parents or partners are already surely paired.
inline constexpr double RELATIVE_BONUS = 0.2;
// Leading code points of the folded last name that group persons for comparison.
inline constexpr std::size_t BLOCK_LENGTH = 3;
// Lowest unrounded score of a probable duplicate inside one tree.
inline constexpr double DUPLICATE_SCORE = 0.75;
// The qualifiers under which a year counts as approximate. Wider than the
// domain model's set of the same name: before and after are vague here, while
// a range or an alternative counts as precise.
inline constexpr std::array<models::DateQualifier, 5> VAGUE_QUALIFIERS = {
    models::DateQualifier::ABOUT, models::DateQualifier::ESTIMATED,
    models::DateQualifier::CALCULATED, models::DateQualifier::BEFORE, models::DateQualifier::AFTER};

// Two persons of two graphs that may be the same.
struct Match {
  std::string local;                 // identifier in the tree being edited
  std::string foreign;               // identifier in the other graph
  double score = 0.0;                // rounded to two decimals
  bool sure = false;                 // decided on the unrounded score
  std::vector<std::string> reasons;  // French, in the order found

  friend bool operator==(const Match&, const Match&) = default;
};

// Two persons of one tree that may be one; `first` < `second`.
struct Duplicate {
  std::string first;
  std::string second;
  double score = 0.0;  // rounded to two decimals
  std::vector<std::string> reasons;

  friend bool operator==(const Duplicate&, const Duplicate&) = default;
};

// Lower case without accents nor punctuation: NFKD, combining marks dropped,
// every code point that is not a letter or digit turned into a blank, full
// lower case (final sigma; not case folding, so "ß" stays), then single
// blanks between words. "Élisabeth-Anne" gives "elisabeth anne".
std::string normalize(std::string_view text);

// Levenshtein distance over code points, stopping early once it must exceed
// `maximum`: the result is exact when at most `maximum`, and above `maximum`
// otherwise (maximum + 1 on an early stop, else the full distance).
std::size_t edit_distance(std::u32string_view first, std::u32string_view second,
                          std::size_t maximum);
std::size_t edit_distance(std::string_view first, std::string_view second, std::size_t maximum);

// Pairs the persons of the tree being edited with those of another graph, one
// to one, sure matches first, then by decreasing score and local identifier.
// `local_graph` may hold more persons than `local_persons`: relatives that are
// not among the persons are ignored.
std::vector<Match> find_matches(const std::vector<models::Person>& local_persons,
                                const graph::FamilyGraph& local_graph,
                                const std::vector<models::Person>& foreign_persons,
                                const graph::FamilyGraph& foreign_graph);

// The pairs of persons of one tree that look like one person entered twice,
// by decreasing score, then `first`, then `second`.
std::vector<Duplicate> find_duplicates(const std::vector<models::Person>& persons,
                                       const graph::FamilyGraph& graph);

// A duplicate of find_duplicates held in a few bytes: the positions in the
// persons given to the search of its `first` and `second` persons (for an
// identifier given twice, the later person) and its rounded score.
struct DuplicatePair {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  double score = 0.0;

  friend bool operator==(const DuplicatePair&, const DuplicatePair&) = default;
};

// The duplicates of find_duplicates, in its order, without their reasons.
std::vector<DuplicatePair> find_duplicate_pairs(const std::vector<models::Person>& persons,
                                                const graph::FamilyGraph& graph);

// The records of some of those pairs, in the order given, as find_duplicates
// gives them; the persons and graph must be those of the search. Throws
// std::out_of_range for a position outside the persons.
std::vector<Duplicate> duplicate_records(const std::vector<models::Person>& persons,
                                         const graph::FamilyGraph& graph, std::span<const DuplicatePair> pairs);

// The duplicate search of one tree whose records are made afterwards, a
// batch at a time: the search holds at most a byte for each pair it formed
// (never a record per duplicate), and visit_records gives their records in
// the order of find_duplicates without ever holding them all. The persons
// and graph must outlive the object and stay unchanged.
class DuplicateRecords {
 public:
  DuplicateRecords(const std::vector<models::Person>& persons, const graph::FamilyGraph& graph);
  ~DuplicateRecords();
  DuplicateRecords(const DuplicateRecords&) = delete;
  DuplicateRecords& operator=(const DuplicateRecords&) = delete;

  // The number of duplicates found.
  std::size_t size() const;
  // Calls visit with the records of consecutive batches of at most `batch`
  // duplicates (made in slices on the shared pool), in order; each batch is
  // freed once visit returns.
  void visit_records(std::size_t batch, const std::function<void(std::vector<Duplicate>&)>& visit) const;

 private:
  struct Found;
  std::unique_ptr<Found> found_;
};

}  // namespace corvanthel::domain::matching
