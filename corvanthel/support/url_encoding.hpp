// Percent-encoding and form-urlencoded texts as the server reads and writes
// them: decoding turns each run of escapes into UTF-8 with every ill-formed
// sequence replaced by one U+FFFD (one per maximal ill-formed subpart),
// encoding writes upper-case escapes of UTF-8 bytes. Pure and
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanthel::support {

using FormPair = std::pair<std::string, std::string>;

// Bytes read one character per byte (ISO-8859-1), written as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// The bytes a percent-encoded text stands for: each "%" followed by two
// hexadecimal digits becomes that byte, and with `plus_is_space` each "+" a
// blank; everything else, malformed escapes included, is copied.
std::string percent_decode_bytes(std::string_view text, bool plus_is_space = false);

// Bytes decoded as UTF-8, each maximal ill-formed subpart becoming U+FFFD.
std::string decode_utf8_replacing(std::string_view bytes);

// unquote(): in a UTF-8 text, every run of ASCII characters has its %XX
// escapes decoded to bytes and read as UTF-8 (ill-formed parts replaced);
// characters outside ASCII and malformed escapes stay as they are.
std::string percent_decode(std::string_view text);

// The UTF-8 bytes of the text, with ASCII letters, digits,
// "_.-~" and the characters of `safe` unchanged and every other byte written
// as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, std::string_view safe = "");

// A form field name or value: as percent_encode with nothing safe, a blank
// written "+".
std::string form_encode_component(std::string_view text);

// A form text: name=value pairs joined by "&", both sides encoded with
// form_encode_component.
std::string form_encode(const std::vector<FormPair>& pairs);

// The fields of a form text (UTF-8): fields split at "&", empty fields
// skipped, fields with an empty value kept, a field without "=" has the empty value, "+"
// read as a blank, then percent_decode on name and value.
std::vector<FormPair> form_decode(std::string_view query);

}  // namespace corvanthel::support
