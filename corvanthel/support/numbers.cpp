#include "corvanthel/support/numbers.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "corvanthel/support/errors.hpp"

namespace corvanthel::support {
namespace {

// Beyond these, round_to(value, digits) cannot change a double (or leaves only
// zero); the same bounds keep the fixed-point texts below a known size.
constexpr int kMaxDigits = 323;
constexpr int kMinDigits = -308;
// Room for 309 integer digits, a point, 323 decimals and a sign.
constexpr std::size_t kFixedBuffer = 700;

double parse_double(std::string_view text) {
  double result = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (error == std::errc::result_out_of_range) throw std::overflow_error("rounded value too large to represent");
  if (error != std::errc() || end != text.data() + text.size())
    throw std::logic_error("unreadable number text");
  return result;
}

// round_to(value, -places) for places > 0: rounds the integer part at the
// given power of ten, ties to even, on the exact decimal text of the value.
double round_to_tens(double value, int places) {
  // Any double of at least 1 has at most 52 binary fraction digits, so 60
  // decimals write it exactly; smaller values round to zero anyway.
  char buffer[kFixedBuffer];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 60);
  if (written.ec != std::errc()) throw std::logic_error("number text too long");
  std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t point = text.find('.');
  std::string integer(text.substr(0, point));
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);

  const std::size_t kept_places = static_cast<std::size_t>(places);
  if (integer.size() <= kept_places) integer.insert(0, kept_places + 1 - integer.size(), '0');
  const std::size_t cut = integer.size() - kept_places;
  std::string head = integer.substr(0, cut);
  const std::string_view dropped = std::string_view(integer).substr(cut);

  bool rest_nonzero = fraction.find_first_not_of('0') != std::string_view::npos;
  if (dropped.size() > 1 && dropped.substr(1).find_first_not_of('0') != std::string_view::npos)
    rest_nonzero = true;
  const char first = dropped.front();
  const bool up = first > '5' || (first == '5' && (rest_nonzero || (head.back() - '0') % 2 == 1));
  if (up) {
    std::size_t i = head.size();
    while (i > 0 && head[i - 1] == '9') head[--i] = '0';
    if (i == 0)
      head.insert(head.begin(), '1');
    else
      ++head[i - 1];
  }
  std::string result = negative ? "-" : "";
  result += head;
  result.append(kept_places, '0');
  return parse_double(result);
}

}  // namespace

std::int64_t round_half_even(std::int64_t numerator, std::int64_t denominator) {
  if (denominator <= 0) throw ValueError("round_half_even needs a positive denominator");
  // C++ division truncates toward zero; the quotient must be the floor so
  // that the remainder is never negative.
  std::int64_t quotient = numerator / denominator;
  std::int64_t remainder = numerator % denominator;
  if (remainder < 0) {
    quotient -= 1;
    remainder += denominator;
  }
  const std::int64_t above = denominator - remainder;  // distance to the next integer
  if (remainder > above || (remainder == above && quotient % 2 != 0)) quotient += 1;
  return quotient;
}

double round_half_even(double value) {
  if (!std::isfinite(value)) return value;
  const double floor = std::floor(value);
  // Exact: value and its floor lie less than 1 apart (and are equal past 2^52).
  const double fraction = value - floor;
  double result = floor;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0)) result = floor + 1.0;
  return result == 0.0 ? std::copysign(0.0, value) : result;
}

double round_to(double value, int digits) {
  if (!std::isfinite(value) || value == 0.0 || digits > kMaxDigits) return value;
  if (digits < kMinDigits) return std::copysign(0.0, value);
  if (digits < 0) return round_to_tens(value, -digits);
  // to_chars writes the exact binary value correctly rounded to that many
  // decimals, ties to even; reading it back gives the nearest double.
  char buffer[kFixedBuffer];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  if (written.ec != std::errc()) throw std::logic_error("number text too long");
  return parse_double(std::string_view(buffer, static_cast<std::size_t>(written.ptr - buffer)));
}

std::string shortest_float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The shortest digits that read back as the same double, as d.ddde±XX.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  if (exponent < -4 || exponent >= 16) {
    out.push_back(digits.front());
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
      out += digits;
      out.append(integer_digits - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, integer_digits);
      out.push_back('.');
      out.append(digits, integer_digits);
    }
  }
  return out;
}

}  // namespace corvanthel::support
