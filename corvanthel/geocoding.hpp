// The coordinates of place texts, looked up at a Nominatim geocoding service
// (by default the public one of OpenStreetMap).
//
// The rest of the system is written against the Geocoder interface. Its one
// implementation, NominatimGeocoder, follows the service's usage policy: one
// request at a time, each starting at least MINIMUM_INTERVAL seconds after the
// previous attempt ended (success or failure alike), and a User-Agent naming
// the application and its version. It keeps no results: callers store what
// they find. One instance is shared by every worker thread; search() blocks
// the calling thread for its turn, the wait and the exchange.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvanthel::geocoding {

inline constexpr std::string_view NOMINATIM_URL = "https://nominatim.openstreetmap.org/search";
// "Corvanthel/<version> (application de genealogie personnelle)".
extern const std::string USER_AGENT;
inline constexpr double MINIMUM_INTERVAL = 1.1;  // seconds from one attempt's end to the next start
inline constexpr double TIMEOUT = 10.0;          // seconds, to connect and for each wait for data

// The service could not answer. The message is the transfer's, the HTTP
// status's or the JSON reader's own text, or "Réponse du géocodeur illisible"
// for a first result that cannot be read; cause() holds the failure it
// stands for, when there is one.
class GeocodingError : public std::runtime_error {
 public:
  explicit GeocodingError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// A failed transfer (no connection, time-out, reset, truncated or malformed
// answer, refused redirection...), with the HTTP client's error code.
class TransferError : public std::runtime_error {
 public:
  TransferError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// An answer whose final status is outside 200-299.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(const std::string& message, int status)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct GeocodeResult {
  double latitude;
  double longitude;
  std::string display_name;
  bool operator==(const GeocodeResult&) const = default;
};

class Geocoder {
 public:
  virtual ~Geocoder() = default;
  // The best match for the query, or nothing when nothing matches. Throws
  // GeocodingError when the service cannot answer.
  virtual std::optional<GeocodeResult> search(const std::string& query) = 0;
};

class NominatimGeocoder final : public Geocoder {
 public:
  // Monotonic seconds and a sleep of fractional seconds; tests replace them
  // to check the interval rule without sleeping.
  using Clock = std::function<double()>;
  using Sleep = std::function<void(double)>;

  struct Options {
    Clock clock;  // default: the steady clock
    Sleep sleep;  // default: sleeping the calling thread
    double timeout = TIMEOUT;
    // Certificates to trust instead of the system's (a private service with
    // its own authority); empty for the system's store.
    std::string certificate_authority_file;
  };

  explicit NominatimGeocoder(std::string url = std::string(NOMINATIM_URL));
  NominatimGeocoder(std::string url, Options options);

  std::optional<GeocodeResult> search(const std::string& query) override;

  const std::string& url() const { return url_; }

 private:
  std::string url_;
  Options options_;
  std::mutex lock_;
  double last_request_ = 0.0;  // end of the previous attempt; guarded by lock_
};

namespace detail {

// The query part of a search: q, format=jsonv2, limit=1, accept-language=fr,
// each key and value form-encoded from its UTF-8 bytes.
std::string encode_search_query(std::string_view query);

}  // namespace detail

}  // namespace corvanthel::geocoding
