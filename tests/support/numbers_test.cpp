/*
 * Checks rounding and float printing against tables of named cases, where SCOPED_TRACE adds the
 * case name to a failure. Both forms of round_half_even send ties to the even neighbour, round_to
 * applies that tie rule at a chosen decimal place, and shortest_float_text must give text that
 * reads back as the same double. The tests share no state, and thrown errors are checked after the
 * loops because a table row cannot hold them.
 */
#include "corvanthel/support/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvanthel/support/errors.hpp"

namespace support = corvanthel::support;

namespace {

// Counting from the floor gives one rule for both signs: -4/3 has floor -2 and remainder 2, and
// 2*2 > 3 moves it up to -1; -5/2 has floor -3 and remainder 1, a tie, so the even -2 wins.
TEST(RoundHalfEven, IntegerQuotientsFloorAndBreakTiesToEven) {
  struct Case {
    const char* name;
    std::int64_t numerator, denominator, expected;
  };
  const std::vector<Case> cases = {
      {"1847.5 rounds up to even", 3695, 2, 1848},
      {"1848.5 rounds down to even", 3697, 2, 1848},
      {"1900.5 rounds down to even", 3801, 2, 1900},
      {"below half", 5699, 3, 1900},  // 1899.67
      {"above half", 5701, 3, 1900},  // 1900.33
      {"exact", 3800, 2, 1900},
      {"negative tie to even -2", -5, 2, -2},
      {"negative tie to even -2 from -1.5", -3, 2, -2},
      {"negative tie to even 0", -1, 2, 0},
      {"negative below half", -4, 3, -1},  // -1.33
      {"negative above half", -5, 3, -2},  // -1.67
      {"zero", 0, 7, 0},
      {"huge denominator", 1, std::numeric_limits<std::int64_t>::max(), 0},
      {"huge numerator", std::numeric_limits<std::int64_t>::max(), 1,
       std::numeric_limits<std::int64_t>::max()},
      {"most negative numerator", std::numeric_limits<std::int64_t>::min(), 2,
       std::numeric_limits<std::int64_t>::min() / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::round_half_even(c.numerator, c.denominator), c.expected);
  }
  // The denominator must be positive; zero and negative values are refused with ValueError.
  EXPECT_THROW(support::round_half_even(std::int64_t{1}, std::int64_t{0}), support::ValueError);
  EXPECT_THROW(support::round_half_even(std::int64_t{1}, std::int64_t{-2}), support::ValueError);
}

TEST(RoundHalfEven, DoublesBreakTiesToEven) {
  struct Case {
    const char* name;
    double value, expected;
  };
  // In double arithmetic 0.49999999999999994 + 0.5 is 1.0, so adding a half and flooring would
  // wrongly give 1. Past 2^52 each double is whole, and the same addition would turn
  // 4503599627370497 into 4503599627370498.
  const std::vector<Case> cases = {
      {"0.5", 0.5, 0.0},     {"1.5", 1.5, 2.0},       {"2.5", 2.5, 2.0},
      {"-0.5", -0.5, -0.0},  {"-1.5", -1.5, -2.0},    {"-2.5", -2.5, -2.0},
      {"2.4999", 2.4999, 2.0}, {"2.5001", 2.5001, 3.0}, {"-2.6", -2.6, -3.0},
      {"largest below one half", 0.49999999999999994, 0.0},
      {"integral past 2^52", 4503599627370497.0, 4503599627370497.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::round_half_even(c.value), c.expected);
  }
  EXPECT_TRUE(std::isinf(support::round_half_even(std::numeric_limits<double>::infinity())));
}

TEST(RoundTo, RoundsTheExactBinaryValue) {
  struct Case {
    const char* name;
    double value;
    int digits;
    double expected;
  };
  // The stored double decides the tie: 0.835 is held slightly below its decimal and goes down,
  // 0.165 slightly above and goes up, while 0.125 is exact and goes to the even 0.12. Negative
  // digits round left of the point, so 25.0 with -1 is 2.5 tens and becomes 20.
  const std::vector<Case> cases = {
      {"0.835 is below the tie in binary", 0.835, 2, 0.83},
      {"0.125 is an exact tie, to even", 0.125, 2, 0.12},
      {"0.375 is an exact tie, to even", 0.375, 2, 0.38},
      {"2.675 is below the tie in binary", 2.675, 2, 2.67},
      {"0.165 is above the tie in binary", 0.165, 2, 0.17},
      {"already two decimals", 0.75, 2, 0.75},
      {"one", 1.0, 2, 1.0},
      {"negative", -0.835, 2, -0.83},
      {"tiny negative keeps its sign", -0.001, 2, -0.0},
      {"no decimals, tie to even", 2.5, 0, 2.0},
      {"tens, tie to even", 25.0, -1, 20.0},
      {"tens, above tie", 25.000001, -1, 30.0},
      {"hundreds", 1250.0, -2, 1200.0},
      {"hundreds, carry", 999.0, -2, 1000.0},
      {"tens of a small value", 4.9, -1, 0.0},
      {"five to tens is a tie to zero", 5.0, -1, 0.0},
      {"negative hundreds", -1351.0, -2, -1400.0},
      {"many digits leave the value", 0.1, 400, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double rounded = support::round_to(c.value, c.digits);
    EXPECT_EQ(rounded, c.expected);
    // Needed because -0.0 == 0.0: -0.001 at two digits must give a zero that keeps its sign bit.
    EXPECT_EQ(std::signbit(rounded), std::signbit(c.expected));
  }
  // Rounding to one leading digit would give 2e308, above the largest double, so an error is
  // raised instead of returning infinity.
  EXPECT_THROW(support::round_to(1.7976931348623157e308, -308), std::overflow_error);
  EXPECT_TRUE(std::isnan(support::round_to(std::nan(""), 2)));
}

TEST(ShortestFloatText, WritesTheShortestRoundTripText) {
  struct Case {
    const char* name;
    double value;
    const char* text;
  };
  // Fixed notation covers 0.0001 up to, but not including, 1e16, with .0 on whole values; beyond
  // that the exponent carries at least two digits. Doubles near 1234567890123456.7 are 0.25 apart,
  // so the literal is stored as .75 and prints as .8.
  const std::vector<Case> cases = {
      {"one", 1.0, "1.0"},
      {"zero", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"tenth", 0.1, "0.1"},
      {"sum of tenths", 0.1 + 0.2, "0.30000000000000004"},
      {"two decimals", 0.83, "0.83"},
      {"negative", -2.5, "-2.5"},
      {"hundred", 100.0, "100.0"},
      {"smallest fixed", 0.0001, "0.0001"},
      {"largest scientific below one", 0.00001, "1e-05"},
      {"scientific with decimals", 0.000012345, "1.2345e-05"},
      {"largest fixed", 1e15, "1000000000000000.0"},
      {"fixed with seventeen digits", 1234567890123456.7, "1234567890123456.8"},
      {"smallest scientific above one", 1e16, "1e+16"},
      {"scientific with mantissa", 1.5e16, "1.5e+16"},
      {"three digit exponent", 1e100, "1e+100"},
      {"largest double", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"infinity", std::numeric_limits<double>::infinity(), "inf"},
      {"negative infinity", -std::numeric_limits<double>::infinity(), "-inf"},
      {"nan", std::numeric_limits<double>::quiet_NaN(), "nan"},
      {"negative nan", -std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::shortest_float_text(c.value), c.text);
  }
}

}  // namespace
