/*
 * Builds the server and storage settings from environment variables, falling back to defaults for
 * unset ones. The port is first reduced to a canonical decimal text and its range checked on that
 * text, so a number of any length is refused before conversion to int.
 */
#include "corvanthel/config.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "corvanthel/support/environment.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::config {
namespace {

// Compares two canonical non-negative decimal texts.
bool digits_greater(const std::string& left, std::string_view right) {
  // Holds only without leading zeros: "100000" exceeds "65535" by its length, though it sorts
  // before it. At equal lengths, text order is numeric order.
  if (left.size() != right.size()) return left.size() > right.size();
  return left > right;
}

}  // namespace

namespace detail {

// Accepts one sign and single underscores between digits: "+08_080" gives "8080", while "8__0",
// "_80" and "80_" give nullopt.
std::optional<std::string> read_decimal_integer(std::string_view text) {
  const std::string stripped = support::strip(text);
  std::string_view rest = stripped;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  std::string digits;
  bool previous_was_digit = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      previous_was_digit = true;
    } else if (c == '_' && previous_was_digit && i + 1 < rest.size() && rest[i + 1] >= '0' &&
               rest[i + 1] <= '9') {
      previous_was_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (digits.empty()) return std::nullopt;
  const std::size_t first_significant = digits.find_first_not_of('0');
  // A negative zero also becomes plain "0", so callers need to test only one spelling of zero.
  if (first_significant == std::string::npos) return "0";
  digits.erase(0, first_significant);
  return negative ? "-" + digits : digits;
}

}  // namespace detail

ServerSettings load_settings_from_environment() {
  ServerSettings settings;
  if (const char* host = support::environment_variable(HOST_VARIABLE)) settings.host = host;
  const char* raw_port = support::environment_variable(PORT_VARIABLE);
  const std::string raw = raw_port ? raw_port : std::to_string(DEFAULT_PORT);
  const std::optional<std::string> read = detail::read_decimal_integer(raw);
  if (!read) {
    throw support::ValueError(std::string(PORT_VARIABLE) + " n'est pas un nombre entier : " + support::quoted_text(raw));
  }
  const std::string& port = *read;
  if (port == "0" || port.front() == '-' || digits_greater(port, "65535")) {
    throw support::ValueError("CORVANTHEL_PORT out of range: " + port);
  }
  // At most five digits remain here, so std::stoi cannot overflow.
  settings.port = std::stoi(port);
  return settings;
}

StorageSettings load_storage_settings_from_environment() {
  const char* directory = support::environment_variable(DATA_DIRECTORY_VARIABLE);
  // A variable set to the empty string counts as unset.
  if (directory != nullptr && *directory != '\0') return StorageSettings{std::filesystem::path(directory)};
  return StorageSettings{};
}

}  // namespace corvanthel::config
