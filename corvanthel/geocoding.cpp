/*
 * Finds the coordinates of a place by one HTTP GET per search and reads the first result of the
 * JSON answer. A search builds the address, waits under a lock until the minimum interval since
 * the last attempt has passed, makes the transfer, and interprets the answer once the lock is
 * released. An empty answer means not found and gives nullopt. Failed transfers, statuses outside
 * 2xx and unreadable answers are thrown as GeocodingError with the underlying cause attached.
 */
#include "corvanthel/geocoding.hpp"

#include <curl/curl.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "corvanthel/support/text.hpp"
#include "corvanthel/support/url_encoding.hpp"
#include "corvanthel/version.hpp"

namespace corvanthel::geocoding {

const std::string USER_AGENT =
    std::string("Corvanthel/") + VERSION + " (application de genealogie personnelle)";

namespace {

constexpr std::string_view kUnreadableAnswer = "Réponse du géocodeur illisible";
// A search answers one result; anything this large is not the service.
constexpr std::size_t kMaximumBodySize = 16 * 1024 * 1024;

using Json = nlohmann::json;

// A steady clock keeps the spacing of requests right when the system time is changed.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The static makes the global initialisation run once, even when several geocoders are constructed
// at the same time.
void initialise_curl_once() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)result;
}

// Filled by the two callbacks during one transfer, through the pointers set in attempt, so it must
// live until the transfer ends.
struct Exchange {
  std::string body;
  std::string reason;  // reason phrase of the last status line
  bool too_large = false;
};

// The data has no terminating null and may arrive in many pieces. The size is tested before
// appending, so the body never grows past the limit.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto* exchange = static_cast<Exchange*>(target);
  const std::size_t length = size * count;
  if (exchange->body.size() + length > kMaximumBodySize) {
    exchange->too_large = true;
    return 0;  // makes the transfer fail
  }
  exchange->body.append(data, length);
  return length;
}

// Keeps the reason phrase of each status line; after redirections the last
// one is the answer's.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* target) {
  auto* exchange = static_cast<Exchange*>(target);
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // Skips the version and the status code: in "HTTP/1.1 404 Not Found" the spaces at 8 and 12
    // are found and "Not Found" remains. A line with no space after its code gives an empty
    // reason.
    std::size_t pos = line.find(' ');
    pos = pos == std::string_view::npos ? line.size() : line.find(' ', pos + 1);
    std::string_view reason = pos == std::string_view::npos ? std::string_view() : line.substr(pos + 1);
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
    exchange->reason = std::string(reason);
  }
  // Any other count would make libcurl abort the transfer.
  return size * count;
}

// Lets the handle be released on each way out of attempt, the throwing ones included.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// One GET of the whole answer, decoded as JSON. Every failure becomes a
// GeocodingError with the client's or the reader's text.
Json attempt(const std::string& url, const NominatimGeocoder::Options& options) {
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw GeocodingError("Client HTTP indisponible");
  CURL* curl = handle.get();
  Exchange exchange;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const auto timeout_ms = static_cast<long>(std::llround(options.timeout * 1000.0));
  // This option takes whole seconds, so 2.5 is rounded up to 3. The minimum of 1 matters because 0
  // would switch the check off.
  const long low_speed_seconds = std::max(1L, static_cast<long>(std::ceil(options.timeout)));
  // Redirections may leave https only when the configured address is not
  // https already: place names are never sent in clear behind the user's back.
  const bool secure = support::starts_with_ignoring_ascii_case(url, "https:");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Restricts the configured address to web protocols; libcurl would otherwise accept others, such
  // as file.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // No byte for the whole time-out is a time-out of that wait for data.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Together with the limit above this bounds a stall, not the whole transfer: an answer that
  // keeps arriving may take longer than the time-out.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, low_speed_seconds);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate match the host name.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.certificate_authority_file.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.certificate_authority_file.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    std::string message = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    // When write_body refuses data, libcurl only reports a write error, so the real reason
    // replaces its text.
    if (exchange.too_large) message = "Réponse du géocodeur trop volumineuse";
    const TransferError failure(message, static_cast<int>(code));
    // The attached TransferError keeps the libcurl code for callers that need more than the
    // message.
    throw GeocodingError(message, std::make_exception_ptr(failure));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // libcurl does not treat an HTTP error status as a failed transfer, so it is tested here. After
  // redirections this is the status of the last answer.
  if (status < 200 || status > 299) {
    std::string message = "HTTP Error " + std::to_string(status);
    // The reason phrase comes from the server and may hold arbitrary bytes, so it is made valid
    // UTF-8 before it enters the message.
    if (!exchange.reason.empty()) message += ": " + support::sanitize_utf8(exchange.reason);
    const HttpStatusError failure(message, static_cast<int>(status));
    throw GeocodingError(message, std::make_exception_ptr(failure));
  }
  try {
    return Json::parse(exchange.body);
  } catch (const Json::exception& error) {
    throw GeocodingError(error.what(), std::current_exception());
  }
}

// A coordinate member: a JSON number unchanged, a text read as a decimal
// number (white space around it, a sign, "_" between
// digits, an exponent). Non-finite values are refused: NaN or infinite
// coordinates would be stored as found and break every map answer.
std::optional<double> read_coordinate(const Json& value) {
  if (value.is_number()) {
    const double number = value.get<double>();
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text = support::strip(value.get_ref<const std::string&>());
  // Collects the number without its underscores, in the form strtod_l accepts.
  std::string digits;
  std::size_t i = 0;
  const auto digit_part = [&]() {
    const std::size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      digits.push_back(text[i++]);
      // An underscore is skipped only when a digit follows: "1_000" gives "1000", while "1__0"
      // stops at the first underscore and is refused by the final length test.
      if (i + 1 < text.size() && text[i] == '_' && std::isdigit(static_cast<unsigned char>(text[i + 1])))
        ++i;
    }
    return i > start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) digits.push_back(text[i++]);
  bool mantissa = digit_part();
  if (i < text.size() && text[i] == '.') {
    digits.push_back(text[i++]);
    // digit_part must stand on the left. With the operands swapped, "48.85" would skip the call
    // because the mantissa is already true, leaving "85" unread. ".5" and "5." are accepted, a
    // lone "." is not.
    mantissa = digit_part() || mantissa;
  }
  if (!mantissa) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    digits.push_back(text[i++]);
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) digits.push_back(text[i++]);
    if (!digit_part()) return std::nullopt;
  }
  // Trailing text such as the N in "48.85N" refuses the whole value.
  if (i != text.size()) return std::nullopt;
  // The C locale, whatever the process's locale says of decimal points.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const double number = strtod_l(digits.c_str(), nullptr, c_locale);
  // An overflowing text such as "1e999" becomes infinity and is refused here.
  return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

// False, zero, an empty text, an empty list and an empty object all count as no result, like null.
bool is_empty_answer(const Json& answer) {
  switch (answer.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !answer.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return answer.get<double>() == 0.0;
    case Json::value_t::string:
      return answer.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return answer.empty();
    default:
      return false;
  }
}

// The message stays the same for every unreadable answer; the specific reason travels in the
// attached exception.
[[noreturn]] void throw_unreadable(const std::string& reason) {
  throw GeocodingError(std::string(kUnreadableAnswer), std::make_exception_ptr(std::invalid_argument(reason)));
}

// Either returns a finite number or throws, so the caller needs no check of its own.
double coordinate_member(const Json& element, const char* name) {
  const auto member = element.find(name);
  if (member == element.end()) throw_unreadable(std::string("no member \"") + name + "\"");
  const std::optional<double> value = read_coordinate(*member);
  if (!value) throw_unreadable(std::string("member \"") + name + "\" is no finite number");
  return *value;
}

std::optional<GeocodeResult> read_answer(const Json& answer, const std::string& query) {
  if (is_empty_answer(answer)) return std::nullopt;
  // The service answers a list, best first. Anything else that is not empty
  // cannot be read as a result either.
  if (!answer.is_array()) throw_unreadable("the answer is no list");
  // The list has at least one element, since an empty one already returned above.
  const Json& first = answer.front();
  if (!first.is_object()) throw_unreadable("the first result is no object");
  const double latitude = coordinate_member(first, "lat");
  const double longitude = coordinate_member(first, "lon");
  std::string display_name = query;
  if (const auto name = first.find("display_name"); name != first.end()) {
    // A name that is no text is kept as its JSON form. The replace handler keeps dump from
    // throwing on invalid UTF-8.
    display_name = name->is_string() ? name->get<std::string>()
                                     : name->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return GeocodeResult{latitude, longitude, std::move(display_name)};
}

}  // namespace

namespace detail {

// One result is requested because read_answer looks only at the first, and names are asked for in
// French. Encoding lets the query hold spaces, accents or "&".
std::string encode_search_query(std::string_view query) {
  return support::form_encode({{"q", std::string(query)},
                               {"format", "jsonv2"},
                               {"limit", "1"},
                               {"accept-language", "fr"}});
}

}  // namespace detail

NominatimGeocoder::NominatimGeocoder(std::string url) : NominatimGeocoder(std::move(url), Options{}) {}

NominatimGeocoder::NominatimGeocoder(std::string url, Options options)
    : url_(std::move(url)), options_(std::move(options)) {
  // Callers may supply their own clock and sleep, for example to test the spacing without real
  // waiting; empty ones get the real functions.
  if (!options_.clock) options_.clock = steady_seconds;
  if (!options_.sleep) options_.sleep = sleep_seconds;
  initialise_curl_once();
}

std::optional<GeocodeResult> NominatimGeocoder::search(const std::string& query) {
  // The address must not carry a query string already, since "?" is added here.
  const std::string request = url_ + "?" + detail::encode_search_query(query);
  Json answer;
  {
    // Held through the wait and the transfer, so concurrent searches on one geocoder run one after
    // another and last_request_ stays consistent.
    std::unique_lock<std::mutex> guard(lock_);
    // If the last attempt ended at 100.0, the interval were 1.0 and the clock read 100.4, the wait
    // would be 0.6. A negative result means enough time has passed.
    const double wait = last_request_ + MINIMUM_INTERVAL - options_.clock();
    if (wait > 0) options_.sleep(wait);
    // The exception is held back so that a failed attempt also updates last_request_; otherwise a
    // quick retry could skip the interval.
    std::exception_ptr failure;
    try {
      answer = attempt(request, options_);
    } catch (...) {
      failure = std::current_exception();
    }
    // Measured from the end of this attempt, whatever its outcome.
    last_request_ = options_.clock();
    if (failure) std::rethrow_exception(failure);
  }
  // Works on local data only, so other searches need not wait for it.
  return read_answer(answer, query);
}

}  // namespace corvanthel::geocoding
