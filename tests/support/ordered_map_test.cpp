/*
 * Checks that a map remembers insertion order through reassignment and erasure, while equality
 * compares contents alone.
 */
#include "corvanthel/support/ordered_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using corvanthel::support::OrderedMap;

TEST(OrderedMap, AssigningAnExistingKeyKeepsItsPosition) {
  OrderedMap<std::string, int> map;
  map.assign("b", 1);
  map.assign("a", 2);
  map.assign("b", 3);
  ASSERT_EQ(map.keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(map.at("b"), 3);
  // A missing key gives a null pointer, and the lookup takes a string_view without building a
  // std::string key.
  EXPECT_EQ(map.get(std::string_view("zzz")), nullptr);
  EXPECT_EQ(map.size(), 2u);  // a read never inserts
}

TEST(OrderedMap, EraseKeepsTheOrderOfTheOthersAndEqualityIgnoresOrder) {
  OrderedMap<std::string, int> map{{"x", 1}, {"y", 2}, {"z", 3}};
  EXPECT_TRUE(map.erase(std::string("y")));
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(map.at("z"), 3);
  OrderedMap<std::string, int> other{{"z", 3}, {"x", 1}};
  EXPECT_TRUE(map == other);
  // try_insert leaves an existing value alone, unlike assign, and returns a pointer to it.
  auto [value, inserted] = map.try_insert("x", 9);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(*value, 1);
}
