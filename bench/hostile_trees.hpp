// One-surname trees of the shapes a careless export makes, for the tests and
// benchmarks of the anomaly search: every pair of a block a probable
// duplicate, or every pair a candidate that the scores rule out one by one.
// The same tree for the same shape and size on every machine.
#pragma once

#include <cstddef>
#include <string_view>

#include "bench/tree_generator.hpp"

namespace corvanthel::bench {

enum class HostileShape {
  // `count` persons "Jean Dupont", born in 1900 in Lyon, no link: every pair
  // is a probable duplicate.
  IDENTICAL,
  // `count` persons "Ai0 Dupont", "Ai1 Dupont"… all born in 1900, in parent
  // and child pairs (Ai0 parent of Ai1, Ai2 of Ai3…); `count` even.
  PARENT_CHILD_PAIRS,
  // `count` persons "Jean0 Dupont", "Jean1 Dupont"… born in 1900, no link.
  NUMBERED,
  // A line of `count` generations "A0 B", "A1 B"… each the father of the
  // next, no dates.
  CHAIN,
  // The same line with every generation named "A B".
  ALIKE_CHAIN,
  // `count` men "Jean Martin", the i-th born in 1800 + i mod 50, no link: a
  // one-name study, every pair born at most a year apart a probable
  // duplicate.
  ONE_NAME,
};

// The shape's name, for benchmark labels.
std::string_view hostile_shape_name(HostileShape shape);

SyntheticTree hostile_tree(HostileShape shape, std::size_t count);

}  // namespace corvanthel::bench
