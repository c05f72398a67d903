// JSON string literals, written the one way the system writes them: ", \ and
// control characters escaped (lowercase \u00xx), other text kept as UTF-8,
// invalid UTF-8 bytes written as U+FFFD. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace corvanthel::support {

// Appends text as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

}  // namespace corvanthel::support
