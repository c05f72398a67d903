/*
 * Pins the version string, which the window test also expects on the page.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvanthel/version.hpp"

TEST(Version, IsTheReleasedOne) { EXPECT_EQ(std::string(corvanthel::VERSION), "0.16.0"); }
