// The server's configuration as read from environment variables, with safe
// defaults. There is no configuration file.
//
// StorageSettings says where the data lives: the launcher builds it on the
// directory it has chosen, the application factory reads it from the
// environment when it is given none. ServerSettings and its loader describe
// the network settings of a stand-alone server; the desktop launcher binds its
// own host and port and does not use them.
//
// The records are plain values, compared by value and never checked: the path
// is kept exactly as given (no "~" expansion, no resolution, nothing created).
// The loaders read the environment at each call and keep no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::config {

inline constexpr std::string_view DEFAULT_HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = 8020;  // not the launcher's 8021
inline constexpr std::string_view DEFAULT_DATA_DIRECTORY = "data";

inline constexpr std::string_view HOST_VARIABLE = "CORVANTHEL_HOST";
inline constexpr std::string_view PORT_VARIABLE = "CORVANTHEL_PORT";
inline constexpr std::string_view DATA_DIRECTORY_VARIABLE = "CORVANTHEL_DATA_DIRECTORY";

struct ServerSettings {
  std::string host = std::string(DEFAULT_HOST);
  int port = DEFAULT_PORT;
  bool operator==(const ServerSettings&) const = default;
};

struct StorageSettings {
  std::filesystem::path data_directory = std::filesystem::path(DEFAULT_DATA_DIRECTORY);
  bool operator==(const StorageSettings&) const = default;
};

// CORVANTHEL_HOST as given (even empty) else DEFAULT_HOST; CORVANTHEL_PORT a
// decimal integer (white space around it and a sign accepted) from 1 to 65535,
// else DEFAULT_PORT. Throws support::ValueError "CORVANTHEL_PORT n'est pas un
// nombre entier : '<text>'" (the text as set, quoted) for a port that is no
// integer and "CORVANTHEL_PORT out of range: <port>" for one outside the range.
ServerSettings load_settings_from_environment();

// CORVANTHEL_DATA_DIRECTORY as a path when set and not empty, else the
// relative "data". Never fails.
StorageSettings load_storage_settings_from_environment();

namespace detail {

// The integer reading of the port variable, without the range check:
// surrounding white space, one sign and ASCII digits ("_" allowed between
// digits); none for any other text. Gives the canonical decimal text of the
// value (no leading zeros, "-" only when negative), so that even a value too
// large for any integer type can be reported as it was read.
std::optional<std::string> read_decimal_integer(std::string_view text);

}  // namespace detail

}  // namespace corvanthel::config
