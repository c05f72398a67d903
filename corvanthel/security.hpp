// Protection of the local web server against the other sites open in the
// user's browser and against the network.
//
// - SecuritySettings: which host names the server answers (DNS rebinding) and
//   the optional access token a server reachable from the network requires.
// - The request checks: host name, fetch metadata and Origin of writes, run
//   before anything else for every request.
// - The access token: given once as the query parameter "access", answered by
//   a redirection that drops it from the address and keeps it in an HttpOnly
//   cookie named after the port.
// - LocalSecurityMiddleware: the layer of the web application that runs these
//   checks, answers refusals itself and adds four security headers to every
//   answer it lets out.
//
// Everything here is immutable or pure: the settings are built once with the
// application and read without a lock from every request. The token is never
// written into a log, an error text or any header other than its cookie.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvanthel/http/message.hpp"

namespace corvanthel::security {

using HostSet = std::set<std::string, std::less<>>;

// --- Settings -------------------------------------------------------------

extern const HostSet LOOPBACK_HOST_NAMES;  // "localhost", "127.0.0.1", "::1"
inline constexpr std::string_view ANY_HOST = "*";
inline constexpr std::string_view ALLOWED_HOSTS_VARIABLE = "CORVANTHEL_ALLOWED_HOSTS";
inline constexpr std::string_view ACCESS_TOKEN_VARIABLE = "CORVANTHEL_ACCESS_TOKEN";
inline constexpr std::size_t MINIMUM_ACCESS_TOKEN_LENGTH = 16;
// The unreserved characters of URIs: ASCII letters and digits, "-._~".
bool is_access_token_character(char32_t character);

// Who may talk to the server. Host names are stored as given (lower case,
// without port or brackets is what can match); ANY_HOST among them accepts
// every name and is allowed only with a token. Construction throws
// support::ValueError with a French message when the values break these rules
// (checked in this order): "*" without a token, a token shorter than 16
// characters, a token with a character outside the unreserved set.
class SecuritySettings {
 public:
  SecuritySettings();
  explicit SecuritySettings(HostSet allowed_hosts,
                            std::optional<std::string> access_token = std::nullopt);

  const HostSet& allowed_hosts() const { return allowed_hosts_; }
  const std::optional<std::string>& access_token() const { return access_token_; }

  // Exact comparison: callers pass a name already trimmed, lower-cased and
  // without port or brackets.
  bool accepts_host(std::string_view host_name) const;

 private:
  HostSet allowed_hosts_;
  std::optional<std::string> access_token_;
};

// Trimmed, lower-cased, one leading "[" and one trailing "]" removed
// independently; a port is kept.
std::string normalize_host_name(std::string_view value);

// Reads CORVANTHEL_ACCESS_TOKEN (trimmed; empty means none) and
// CORVANTHEL_ALLOWED_HOSTS (comma-separated, blank entries skipped, others
// normalised). A list adds its names to the loopback ones; no list with a
// token answers every host name. Throws the settings' ValueError.
SecuritySettings load_security_settings_from_environment();

// Whether an interface to listen on accepts only connections from this
// computer: "localhost", or an address of 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);

// --- Request origin checks ------------------------------------------------

inline constexpr std::string_view UNKNOWN_HOST_MESSAGE =
    "Adresse non autorisée pour ce serveur Corvanthel.";
inline constexpr std::string_view FOREIGN_REQUEST_MESSAGE =
    "Requête refusée : elle vient d'un autre site que Corvanthel.";
bool is_unsafe_method(std::string_view method);      // POST, PUT, PATCH, DELETE
bool is_navigation_method(std::string_view method);  // GET, HEAD
bool is_foreign_fetch_site(std::string_view site);   // same-site, cross-site
bool is_navigation_destination(std::string_view destination);  // "" and document

// Why a request is not passed to the application.
struct Refusal {
  int status_code;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

// The headers of one request as the checks read them: names found whatever
// their case, the first of a repeated header counts, values are the raw
// bytes read as Latin-1 (held here as UTF-8 text), neither trimmed nor
// lower-cased; an absent header is distinct from an empty one.
class HeaderView {
 public:
  HeaderView() = default;
  explicit HeaderView(const std::vector<std::pair<std::string, std::string>>& raw_headers);

  // The value of a header, or nullptr when absent; `name` in lower case.
  const std::string* find(std::string_view name) const;
  std::string value_or(std::string_view name, std::string_view fallback) const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;  // lower-case names
};

// The host name (trimmed, lower-cased, without IPv6 brackets) and the port
// text (empty when none) of a Host header value. Never fails.
std::pair<std::string, std::string> split_host_header(std::string_view value);

// Whether an Origin value names the authority the request is addressed to
// (the raw Host value), port included; the scheme is not compared. "null",
// a value without a scheme and a value whose authority cannot be parsed
// (unbalanced brackets, a bracketed text that is no IPv6 address) never do.
bool is_same_origin(std::string_view origin, std::string_view host_header);

// A GET or HEAD that the browser marks as a navigation to a document.
bool is_navigation(std::string_view method, const HeaderView& headers);

// The first failing check among: an unknown host name (400), a request the
// browser marks as coming from another site that is no navigation (403), a
// write whose Origin names another authority (403); nothing when all pass.
std::optional<Refusal> find_refusal(std::string_view method, const HeaderView& headers,
                                    const SecuritySettings& settings);

// --- Access token ---------------------------------------------------------

inline constexpr std::string_view ACCESS_QUERY_PARAMETER = "access";
inline constexpr std::string_view ACCESS_COOKIE_PREFIX = "corvanthel-access-";
inline constexpr int ACCESS_COOKIE_MAX_AGE_SECONDS = 2592000;  // 30 days
inline constexpr std::string_view PUBLIC_PATH_PREFIXES[] = {"/static/", "/assets/"};
inline constexpr std::string_view MISSING_TOKEN_MESSAGE =
    "Accès refusé : ouvrez Corvanthel avec l'adresse qui contient son jeton d'accès "
    "(?access=...).";

// Constant-time equality of the UTF-8 bytes; nothing presented is false.
bool is_same_token(std::optional<std::string_view> given, std::string_view expected);

// ACCESS_COOKIE_PREFIX followed by the port of the Host value, or "default".
std::string get_access_cookie_name(std::string_view host_header);

// The value of the first cookie of that exact name in the first "cookie"
// header, unchanged; nothing when absent.
std::optional<std::string> read_cookie(const HeaderView& headers, std::string_view name);

// What the token check reads of a request besides its method and headers.
struct AccessScope {
  std::string path;       // percent-decoded, without the query
  std::string raw_query;  // bytes after the "?", undecoded
  std::string scheme;     // "http" or "https"
};

// The 303 answer that keeps the token in the access cookie.
struct AccessRedirection {
  std::string location;    // relative target, already escaped for the header
  std::string set_cookie;  // the whole "set-cookie" value
};

using AccessDecision = std::variant<AccessRedirection, Refusal>;

namespace detail {

// The token check: nothing to let the request through (public path, valid
// cookie), the redirection for a GET or HEAD that presents the token in its
// query, the 401 refusal otherwise. A port that cannot be part of a cookie
// name means no cookie can match: the refusal.
std::optional<AccessDecision> check_access_token(const AccessScope& scope, std::string_view method,
                                                 const HeaderView& headers,
                                                 std::string_view access_token);

}  // namespace detail

// --- Security headers -----------------------------------------------------

inline constexpr std::pair<std::string_view, std::string_view> SECURITY_HEADERS[] = {
    {"x-content-type-options", "nosniff"},
    {"x-frame-options", "DENY"},
    {"cross-origin-resource-policy", "same-origin"},
    {"cross-origin-opener-policy", "same-origin"},
};

// Appends, in table order, each security header whose name (ASCII case
// ignored) the list does not hold yet; existing headers keep their values.
void add_security_headers(std::vector<std::pair<std::string, std::string>>& headers);

// --- Middleware -----------------------------------------------------------

// The next layer inward of the application's chain.
using Next = std::function<http::Response(const http::Request&)>;

// The security layer of the web application (added with
// Application::add_middleware). For every request: the origin checks, then
// the token check when the settings carry a token, then the inner layers;
// every answer it lets out (its refusals, the token's redirection and the
// application's answers) gets the missing security headers. It catches
// nothing: a failure inside becomes the server's plain 500, without them.
// Holds only its immutable settings; any number of requests may be inside at
// once.
class LocalSecurityMiddleware {
 public:
  explicit LocalSecurityMiddleware(SecuritySettings settings);

  http::Response operator()(const http::Request& request, const Next& next) const;

  const SecuritySettings& settings() const { return settings_; }

  // The answer of a refusal: {"detail": message} under "/api/", the plain
  // text of the message elsewhere, with the refusal's status.
  static http::Response refuse(const http::Request& request, const Refusal& refusal);

  // The redirection that stores the token or the 401 refusal; nothing to let
  // the request through.
  std::optional<http::Response> check_access_token(const http::Request& request,
                                                   const HeaderView& headers,
                                                   std::string_view access_token) const;

 private:
  SecuritySettings settings_;
};

}  // namespace corvanthel::security
