/*
 * Makes trees of people who share names and dates or hang together in one long line of descent.
 * The result depends on the shape and the count alone, so a repeated call gives the same people
 * with the same identifiers. hostile_tree fills in one person per step, links a person to the one
 * just before where the shape wants it, and lists the chain last.
 */
#include "bench/hostile_trees.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace corvanthel::bench {

namespace {

using domain::models::Gender;
using domain::models::LifeEvent;
using domain::models::ParentLinkKind;
using domain::models::PartialDate;

// Each step can be undone modulo 2^64 (the multipliers are odd), so two different inputs never
// give the same output.
std::uint64_t mixed(std::uint64_t value) {
  value += 0x9E3779B97F4A7C15ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

// 32 lowercase hexadecimal digits, from the shape and the person's number.
std::string identifier(HostileShape shape, std::size_t number) {
  // The shape sits in the top 8 bits and the number below: shape value 1 with number 5 gives
  // 0x0100000000000005. Numbers under 2^56 therefore cannot collide across shapes.
  const std::uint64_t seed = (static_cast<std::uint64_t>(shape) << 56) ^ number;
  // Two halves padded to 16 digits each, and the terminating zero.
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(mixed(seed)),
                static_cast<unsigned long long>(mixed(~seed)));
  return text;
}

}  // namespace

std::string_view hostile_shape_name(HostileShape shape) {
  switch (shape) {
    case HostileShape::IDENTICAL: return "identical";
    case HostileShape::PARENT_CHILD_PAIRS: return "parent_child_pairs";
    case HostileShape::NUMBERED: return "numbered";
    case HostileShape::CHAIN: return "chain";
    case HostileShape::ALIKE_CHAIN: return "alike_chain";
    case HostileShape::ONE_NAME: return "one_name";
  }
  return {};
}

SyntheticTree hostile_tree(HostileShape shape, std::size_t count) {
  SyntheticTree tree;
  const bool chain = shape == HostileShape::CHAIN || shape == HostileShape::ALIKE_CHAIN;
  tree.block_surname = chain ? "B" : shape == HostileShape::ONE_NAME ? "Martin" : "Dupont";
  tree.persons.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    domain::models::PersonFields fields{.first_name = "Jean", .last_name = "Dupont"};
    fields.identifier = identifier(shape, i);
    switch (shape) {
      case HostileShape::IDENTICAL:
        fields.birth = LifeEvent(PartialDate(1900), std::string("Lyon"));
        break;
      case HostileShape::PARENT_CHILD_PAIRS:
        fields.first_name = "Ai" + std::to_string(i);
        fields.birth = LifeEvent(PartialDate(1900));
        break;
      case HostileShape::NUMBERED:
        fields.first_name = "Jean" + std::to_string(i);
        fields.birth = LifeEvent(PartialDate(1900));
        break;
      case HostileShape::CHAIN:
      case HostileShape::ALIKE_CHAIN:
        fields.first_name = shape == HostileShape::CHAIN ? "A" + std::to_string(i) : "A";
        fields.last_name = "B";
        // Every person with a child is male; the last one keeps the default gender.
        if (i + 1 < count) fields.gender = Gender::MALE;
        break;
      case HostileShape::ONE_NAME:
        fields.last_name = "Martin";
        fields.gender = Gender::MALE;
        // Years run from 1800 to 1849 and start again at person 50.
        fields.birth = LifeEvent(PartialDate(1800 + static_cast<int>(i % 50)));
        break;
    }
    tree.persons.emplace_back(std::move(fields));
    // Both conditions imply i > 0, so i - 1 exists. With four persons, pairs link 0 to 1 and 2 to
    // 3; a chain also links 1 to 2.
    const bool linked = (shape == HostileShape::PARENT_CHILD_PAIRS && i % 2 == 1) || (chain && i > 0);
    if (linked) {
      tree.parent_links.emplace_back(tree.persons[i - 1].identifier, tree.persons[i].identifier,
                                     ParentLinkKind::BIOLOGICAL);
    }
  }
  if (chain) {
    // From the topmost ancestor down to the last descendant.
    for (const auto& person : tree.persons) tree.chain.push_back(person.identifier);
  }
  return tree;
}

}  // namespace corvanthel::bench
