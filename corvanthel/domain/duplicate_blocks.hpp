// Internal to person matching: the blocks of last names in which pairs are
// formed, and the duplicate search of one tree over them, held compactly.
//
// Inside a block only pairs that the pair score could accept are formed: a
// man and a woman are always ruled out, and so are two births more than
// LARGEST_TOLERATED_BIRTH_GAP years apart, vague or not. A block whose key is
// empty holds only persons whose folded last name is empty, and the pair score
// rules out every pair whose local person has such a name. The duplicate
// search forms no pair of births more than NAMESAKE_BIRTH_GAP years apart
// either, which the namesakes tests would tell apart. Since every later
// step sorts its results by a total order, the order in which the pairs are
// formed does not show in the results.
//
// The duplicate search keeps, for the pairs it forms, one byte each (whether
// the pair is a duplicate, and its rounded score) where duplicates are many
// among them, else five bytes for each duplicate alone; never a record per
// pair: the pairs and their records are given afterwards in their final
// order, a bounded part at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "corvanthel/domain/matching.hpp"
#include "corvanthel/domain/matching_internals.hpp"

namespace corvanthel::domain::matching::detail {

// Births further apart than this always contradict, vague or not: the
// prunings rely on it to leave such pairs unscored.
inline constexpr int LARGEST_TOLERATED_BIRTH_GAP = 15;
// Births further apart than this make two namesakes: the duplicate search
// forms no such pair.
inline constexpr int NAMESAKE_BIRTH_GAP = 1;

// The members of a block of one gender (men, women, unknown).
struct GenderGroup {
  std::vector<std::pair<int, Side::Index>> dated;  // by birth year, then position
  std::vector<Side::Index> undated;
};

using BlockGroups = std::array<GenderGroup, 3>;

// The group of a gender in BlockGroups: 0 men, 1 women, 2 unknown.
std::size_t gender_slot(models::Gender gender);

BlockGroups group_block(const Side& side, const std::vector<Side::Index>& members);

// Calls `visit` on every member of `group` born at most `gap` years away
// from `year` (any member when the year is unknown), then on the undated ones.
template <class Visit>
void visit_compatible(const GenderGroup& group, std::optional<int> year, int gap, Visit&& visit) {
  if (year) {
    auto it = std::lower_bound(group.dated.begin(), group.dated.end(),
                               std::pair<int, Side::Index>{*year - gap, 0});
    for (; it != group.dated.end() && it->first <= *year + gap; ++it) {
      visit(it->second);
    }
  } else {
    for (const auto& [ignored, member] : group.dated) visit(member);
  }
  for (Side::Index member : group.undated) visit(member);
}

// A duplicate of a side as the positions of its two persons, the one met
// first in the side's order first, with its rounded score.
struct SidePair {
  Side::Index one = 0;
  Side::Index other = 0;
  double score = 0.0;

  friend bool operator==(const SidePair&, const SidePair&) = default;
};

// The duplicate search of one side: every pair formed in the blocks scored
// once, on the shared pool, in slices of consecutive rows. The side is read
// while the table is made only (side() gives it back while it lives): the
// table keeps what its readers need, the side positions, the bytes and the
// identifiers' ranks in text order. Once made it never changes and may be
// read from several threads.
class DuplicateTable {
 public:
  explicit DuplicateTable(const Side& side);
  ~DuplicateTable();
  DuplicateTable(const DuplicateTable&) = delete;
  DuplicateTable& operator=(const DuplicateTable&) = delete;

  const Side& side() const noexcept;
  // The number of duplicates found, and of the pairs formed.
  std::size_t size() const noexcept;
  std::size_t formed() const noexcept;
  // Calls visit with the duplicates in the order of find_duplicates, in
  // consecutive parts of at most `part` duplicates (more only where one
  // person is the earlier identifier of more than `part` duplicates of one
  // score); each part is freed once visit returns.
  void visit_in_order(std::size_t part, const std::function<void(std::span<const SidePair>)>& visit) const;
  // All of them at once.
  std::vector<SidePair> pairs() const;
  // The duplicates in which the person at `index` of the side takes part,
  // in the order of find_duplicates: read from the bytes of its own pairs
  // alone, at a cost that follows the pairs the person forms.
  std::vector<SidePair> duplicates_of(Side::Index index) const;
  // The rounded score of the pair of two persons of the side when it is a
  // duplicate, else none: the byte of that pair alone.
  std::optional<double> score_of(Side::Index one, Side::Index other) const;
  // Those of them that name it first (it has the earlier identifier of the
  // two), in the same order.
  std::vector<SidePair> named_first(Side::Index index) const;
  // By side position, how many duplicates name the person first: one pass
  // over the bytes.
  std::vector<std::uint32_t> first_counts() const;

  struct Found;

 private:
  std::unique_ptr<Found> found_;
};

// The duplicates of a table ordered by the side position of the person
// they name first, then in the order of find_duplicates (the order of the
// probable duplicates among the anomalies when the side is the tree's
// persons), read a range at a time: only a count per person is kept. The
// table must outlive the object.
class DuplicatesByFirst {
 public:
  explicit DuplicatesByFirst(const DuplicateTable& table);

  std::size_t size() const noexcept { return starts_.back(); }
  // How many name the side's person at `index` first, and the position of
  // the first of them.
  std::size_t count_of(Side::Index index) const { return starts_[index + 1] - starts_[index]; }
  std::size_t start_of(Side::Index index) const { return starts_[index]; }
  // The duplicates at positions [from, from + count) (fewer at the end).
  std::vector<SidePair> range(std::size_t from, std::size_t count) const;

 private:
  const DuplicateTable* table_;
  std::vector<std::uint64_t> starts_;
};

// The records of the given pairs, in their order, made in slices on the pool.
std::vector<Duplicate> records_of(const Side& side, std::span<const SidePair> pairs);

}  // namespace corvanthel::domain::matching::detail
