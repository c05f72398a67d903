// The number rules of the system: rounding half to even and the shortest text
// that reads back as the same double.
#pragma once

#include <cstdint>
#include <string>

namespace corvanthel::support {

// numerator / denominator rounded to the nearest integer, ties to even
// (denominator > 0; negative numerators floor properly).
std::int64_t round_half_even(std::int64_t numerator, std::int64_t denominator);
// The nearest integer, ties to even.
double round_half_even(double value);
// The exact binary value correctly rounded to that many
// decimals, ties to even (0.835 gives 0.83, 0.125 gives 0.12).
double round_to(double value, int digits);
// The shortest text that reads back as the same double, with at least one
// decimal or an exponent: "1.0", "0.1", "1e-05", "1e+16", "inf", "-inf",
// "nan".
std::string shortest_float_text(double value);

}  // namespace corvanthel::support
