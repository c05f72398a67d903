// Internal to the anomaly search: what a list of probable duplicates is made
// of (see anomaly_duplicates.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanthel/domain/anomalies.hpp"
#include "corvanthel/domain/anomaly_duplicates.hpp"
#include "corvanthel/domain/duplicate_blocks.hpp"
#include "corvanthel/domain/matching_internals.hpp"

namespace corvanthel::domain::anomalies {

namespace detail {

// The code of every probable duplicate.
inline constexpr std::string_view PROBABLE_DUPLICATE_CODE = "probable_duplicate";

// A probable duplicate held alone: the search's numbers of its first and
// second persons and of its message, the number of its finding, its score
// (rounded to two decimals).
struct FoundDuplicate {
  std::uint32_t first;
  std::uint32_t second;
  std::uint32_t message;
  std::uint32_t number;
  double score;
};

// The duplicate table of one state of the tree, with the persons and graph
// it was made from (its side points into them) kept alive by `owner`.
struct DuplicateBase {
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

  std::shared_ptr<const void> owner;
  std::unique_ptr<matching::detail::Side> side;
  std::unique_ptr<matching::detail::DuplicateTable> table;
  std::unique_ptr<matching::detail::DuplicatesByFirst> by_first;
  // By position in the table's persons, the search's number of the person;
  // by the search's number, the position (NONE: not among them).
  std::vector<std::uint32_t> slot_of;
  std::vector<std::uint32_t> index_of;

  std::uint32_t index_of_slot(std::uint32_t slot) const noexcept {
    return slot < index_of.size() ? index_of[slot] : NONE;
  }
};

}  // namespace detail

struct DuplicateAnomalies::Data {
  // The table (none where the duplicates are few), the persons set aside in
  // it by their position there (none: nobody), and how many of its
  // duplicates name nobody set aside.
  std::shared_ptr<const detail::DuplicateBase> base;
  std::shared_ptr<const std::vector<char>> excluded;
  std::size_t live = 0;
  // The duplicates held alone, in the list's order.
  std::shared_ptr<const std::vector<detail::FoundDuplicate>> found;
  // By the search's number of a person: its position in the persons now.
  std::shared_ptr<const std::vector<std::uint32_t>> position;
  // By the search's numbers: identifiers, their hashes (std::hash) and
  // messages.
  detail::SharedTexts identifiers;
  std::shared_ptr<const std::vector<std::uint64_t>> identifier_hashes;
  detail::SharedTexts messages;

  // Where they are many, the hashes of the identifiers that the duplicates
  // held alone name, with their places, in order, made when first asked for.
  mutable std::once_flag indexed;
  mutable std::vector<std::pair<std::uint64_t, std::uint32_t>> found_by_hash;

  bool is_excluded(std::uint32_t index) const noexcept { return excluded && (*excluded)[index] != 0; }
};

}  // namespace corvanthel::domain::anomalies
