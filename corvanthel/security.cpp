/*
 * Decides whether a web request may reach the application and adds security headers to the answer.
 * The middleware first runs find_refusal on the host, fetch metadata and origin; then, if the
 * settings hold a token, it looks for that token in a cookie or in the query, and only then calls
 * the next handler. A right token in the query is answered by a redirection that moves it into a
 * cookie. The SecuritySettings constructor checks hosts and token beforehand, and the request
 * checks rely on that.
 */
#include "corvanthel/security.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "corvanthel/support/environment.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/text.hpp"
#include "corvanthel/support/url_encoding.hpp"

namespace corvanthel::security {

namespace {

// Settings built while other translation units initialise their statics must
// still get the loopback names, whatever the order of initialisation.
const HostSet& loopback_host_names() {
  static const HostSet names = {"localhost", "127.0.0.1", "::1"};
  return names;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// An unset variable and an empty one read the same, so callers test only for empty text.
std::string environment_value(std::string_view name) {
  const char* value = support::environment_variable(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The characters of a cookie name (RFC 6265 token): a port text made of
// anything else cannot name a cookie that the browser would send back.
bool is_cookie_name_text(std::string_view text) {
  // An empty text passes: a Host without a port is valid, and get_access_cookie_name then uses
  // "default".
  for (const char c : text) {
    if (is_ascii_letter(c) || is_ascii_digit(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_ipv6_literal(std::string_view text) {
  // A zone suffix ("%eth0") is allowed once, never empty.
  std::string address(text);
  const std::size_t percent = address.find('%');
  if (percent != std::string::npos) {
    const std::string zone = address.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string::npos) return false;
    // inet_pton does not take a zone, so only the part before "%" is parsed: "fe80::1%eth0" is
    // checked as "fe80::1".
    address.resize(percent);
  }
  in6_addr parsed{};
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// "v" + hexadecimal digits + "." + at least one more character: the future
// address form that URLs allow between brackets.
bool is_ipvfuture_literal(std::string_view text) {
  if (text.empty() || text[0] != 'v') return false;
  std::size_t i = 1;
  while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
  // "v1.x" passes; "v.x" has no hexadecimal digit and "v1." has nothing after the dot.
  return i > 1 && i + 1 < text.size() && text[i] == '.';
}

// A non-ASCII authority whose compatibility form grows one of the delimiters
// of URLs would split differently once normalised: such a value is refused.
bool normalizes_into_delimiters(std::string_view authority) {
  bool ascii = true;
  for (const char c : authority)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  // Compatibility normalisation leaves ASCII as it is, so the costlier steps are for other texts.
  if (ascii) return false;
  // Delimiters already present are removed first, so that one found after normalising must come
  // from another character: U+2100, for example, becomes "a/c". "/" needs no removal, because the
  // caller cut the authority before it.
  std::string stripped;
  for (const char c : authority)
    if (c != '@' && c != ':' && c != '#' && c != '?') stripped.push_back(c);
  const std::string normalized = support::nfc(support::nfkd(stripped));
  if (normalized == stripped) return false;
  return normalized.find_first_of("/?#@:") != std::string::npos;
}

// The authority of an Origin value, or nothing when the value has no scheme
// or its authority cannot be parsed. An empty authority is a value.
std::optional<std::string> origin_authority(std::string_view origin) {
  std::string url = support::strip(origin);
  // URL splitting also drops leading C0 controls and blanks, and tabs and
  // line ends wherever they stand.
  std::size_t lead = 0;
  while (lead < url.size() && static_cast<unsigned char>(url[lead]) <= 0x20) ++lead;
  url.erase(0, lead);
  std::string cleaned;
  for (const char c : url)
    if (c != '\t' && c != '\r' && c != '\n') cleaned.push_back(c);

  // An Origin of "null" has no colon and gives nothing here, so is_same_origin is false for it.
  const std::size_t colon = cleaned.find(':');
  if (colon == std::string::npos || colon == 0 || !is_ascii_letter(cleaned[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = cleaned[i];
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  const std::string_view rest = std::string_view(cleaned).substr(colon + 1);
  // Stays empty when "//" does not follow the scheme.
  std::string authority;
  if (rest.starts_with("//")) {
    const std::string_view after = rest.substr(2);
    authority = std::string(after.substr(0, after.find_first_of("/?#")));
  }
  const bool opening = authority.find('[') != std::string::npos;
  const bool closing = authority.find(']') != std::string::npos;
  // One kind of bracket without the other cannot enclose an address.
  if (opening != closing) return std::nullopt;
  if (opening) {
    const std::string_view after_opening =
        std::string_view(authority).substr(authority.find('[') + 1);
    const std::string_view bracketed = after_opening.substr(0, after_opening.find(']'));
    if (!is_ipvfuture_literal(bracketed) && !is_ipv6_literal(bracketed)) return std::nullopt;
  }
  if (normalizes_into_delimiters(authority)) return std::nullopt;
  return authority;
}

}  // namespace

// Code that may run during static initialisation calls the function instead of reading this
// object, which may not be built yet.
const HostSet LOOPBACK_HOST_NAMES = loopback_host_names();

// --- Settings -------------------------------------------------------------

bool is_access_token_character(char32_t c) {
  // None of these characters needs escaping in a URL or a cookie, and check_access_token relies on
  // it when it writes the token into Set-Cookie unescaped.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// By default only loopback names are accepted and no token is asked for.
SecuritySettings::SecuritySettings() : SecuritySettings(loopback_host_names()) {}

// Throws ValueError on a combination that cannot be accepted, so an existing object has a token of
// the required length and characters, or none.
SecuritySettings::SecuritySettings(HostSet allowed_hosts, std::optional<std::string> access_token)
    : allowed_hosts_(std::move(allowed_hosts)), access_token_(std::move(access_token)) {
  // With any host accepted, the host check stops nothing, so a token becomes compulsory.
  if (allowed_hosts_.contains(ANY_HOST) && !access_token_) {
    throw support::ValueError(std::string(ALLOWED_HOSTS_VARIABLE) + "=" + std::string(ANY_HOST) +
                              " demande aussi " + std::string(ACCESS_TOKEN_VARIABLE) + ".");
  }
  if (!access_token_) return;
  // The minimum length is counted in characters, not in bytes.
  const std::u32string characters = support::decode_utf8(*access_token_);
  if (characters.size() < MINIMUM_ACCESS_TOKEN_LENGTH) {
    throw support::ValueError(std::string(ACCESS_TOKEN_VARIABLE) + " doit compter au moins " +
                              std::to_string(MINIMUM_ACCESS_TOKEN_LENGTH) + " caractères.");
  }
  // Invalid UTF-8 decodes to U+FFFD, which is refused like any other
  // character outside the set.
  for (const char32_t c : characters) {
    if (!is_access_token_character(c)) {
      throw support::ValueError(std::string(ACCESS_TOKEN_VARIABLE) +
                                " ne doit contenir que des lettres, des chiffres et - _ . ~");
    }
  }
}

// The name is compared as it stands: callers must pass it in lower case, without brackets or port,
// as split_host_header returns it.
bool SecuritySettings::accepts_host(std::string_view host_name) const {
  if (allowed_hosts_.contains(ANY_HOST)) return true;
  return allowed_hosts_.contains(host_name);
}

// Brings a configured name to the form that split_host_header produces: " [::1] " becomes "::1". A
// port is not removed.
std::string normalize_host_name(std::string_view value) {
  std::string name = support::to_lower(support::strip(value));
  if (name.starts_with("[")) name.erase(0, 1);
  if (!name.empty() && name.back() == ']') name.pop_back();
  return name;
}

// Listed hosts are used together with the loopback names. With no list, the token decides: without
// one only loopback names are accepted, with one any host is.
SecuritySettings load_security_settings_from_environment() {
  const std::string token = support::strip(environment_value(ACCESS_TOKEN_VARIABLE));
  HostSet listed;
  for (const std::string& entry : support::split(environment_value(ALLOWED_HOSTS_VARIABLE), ",")) {
    // Skips what stray commas leave, so a list of commas alone counts as no list.
    if (support::is_blank(entry)) continue;
    listed.insert(normalize_host_name(entry));
  }
  HostSet allowed;
  if (!listed.empty()) {
    allowed = std::move(listed);
    // Naming other hosts does not shut out the machine itself.
    allowed.insert(loopback_host_names().begin(), loopback_host_names().end());
  } else if (token.empty()) {
    allowed = loopback_host_names();
  } else {
    allowed = {std::string(ANY_HOST)};
  }
  // A token made only of white space was stripped to nothing and counts as absent, instead of
  // failing the length check.
  return SecuritySettings(std::move(allowed),
                          token.empty() ? std::nullopt : std::optional<std::string>(token));
}

// Accepts "localhost" and numeric addresses; other names are not resolved and give false.
bool is_loopback_host(std::string_view host) {
  const std::string name = normalize_host_name(host);
  if (name == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// --- Request origin checks ------------------------------------------------

bool is_unsafe_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool is_navigation_method(std::string_view method) { return method == "GET" || method == "HEAD"; }

// "same-origin" and "none", which browsers send for an address typed by the user, are not foreign.
bool is_foreign_fetch_site(std::string_view site) { return site == "same-site" || site == "cross-site"; }

bool is_navigation_destination(std::string_view destination) {
  // A missing sec-fetch-dest header reaches this test as empty text and does not block a
  // navigation.
  return destination.empty() || destination == "document";
}

// Names are lower-cased once here, so lookups must use lower-case names.
HeaderView::HeaderView(const std::vector<std::pair<std::string, std::string>>& raw_headers) {
  entries_.reserve(raw_headers.size());
  for (const auto& [name, value] : raw_headers)
    entries_.emplace_back(support::ascii_lower(name), support::latin1_to_utf8(value));
}

// With repeated headers the first one wins. The pointer leads into this view and must not outlive
// it; null tells an absent header from an empty one.
const std::string* HeaderView::find(std::string_view name) const {
  for (const auto& [entry_name, value] : entries_)
    if (entry_name == name) return &value;
  return nullptr;
}

std::string HeaderView::value_or(std::string_view name, std::string_view fallback) const {
  const std::string* value = find(name);
  return value != nullptr ? *value : std::string(fallback);
}

// "[::1]:8000" gives "::1" and "8000", "localhost:8000" gives "localhost" and "8000". The port is
// returned as text, without any check that it is a number.
std::pair<std::string, std::string> split_host_header(std::string_view value) {
  const std::string text = support::to_lower(support::strip(value));
  if (text.starts_with("[")) {
    const std::size_t closing = text.find(']');
    if (closing == std::string::npos) return {text.substr(1), ""};
    std::string port = text.substr(closing + 1);
    if (port.starts_with(":")) port.erase(0, 1);
    return {text.substr(1, closing - 1), port};
  }
  // Only a single colon marks a port; with several, as in a bare "::1", the whole text is the
  // address.
  const std::size_t colon = text.find(':');
  if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos)
    return {text.substr(0, colon), text.substr(colon + 1)};
  return {text, ""};
}

bool is_same_origin(std::string_view origin, std::string_view host_header) {
  const std::optional<std::string> authority = origin_authority(origin);
  if (!authority) return false;
  return support::to_lower(*authority) == support::to_lower(support::strip(host_header));
}

bool is_navigation(std::string_view method, const HeaderView& headers) {
  if (!is_navigation_method(method)) return false;
  const std::string* mode = headers.find("sec-fetch-mode");
  // Without the sec-fetch-mode header nothing proves a navigation, so the exception for links is
  // not granted.
  if (mode == nullptr || *mode != "navigate") return false;
  return is_navigation_destination(headers.value_or("sec-fetch-dest", ""));
}

// The checks run from the host to the origin and the first failure decides the answer; nullopt
// lets the request go on.
std::optional<Refusal> find_refusal(std::string_view method, const HeaderView& headers,
                                    const SecuritySettings& settings) {
  const std::string host_value = headers.value_or("host", "");
  const std::string host_name = split_host_header(host_value).first;
  // An empty host is refused even when the settings accept any host.
  if (host_name.empty() || !settings.accepts_host(host_name))
    return Refusal{400, std::string(UNKNOWN_HOST_MESSAGE)};

  const std::string* site = headers.find("sec-fetch-site");
  // Following a link from another site stays possible, since that is a GET navigation; a form post
  // or a script call from there is refused. Requests without the header pass on to the next check.
  if (site != nullptr && is_foreign_fetch_site(*site) && !is_navigation(method, headers))
    return Refusal{403, std::string(FOREIGN_REQUEST_MESSAGE)};

  const std::string* origin = headers.find("origin");
  // Only methods that change data are held to this test, and a request without an Origin header
  // passes it.
  if (is_unsafe_method(method) && origin != nullptr && !is_same_origin(*origin, host_value))
    return Refusal{403, std::string(FOREIGN_REQUEST_MESSAGE)};
  return std::nullopt;
}

// --- Access token ---------------------------------------------------------

bool is_same_token(std::optional<std::string_view> given, std::string_view expected) {
  // A missing token differs from an empty one and matches nothing.
  if (!given) return false;
  // Both texts are already UTF-8; only the length may leak, never the place
  // where the bytes differ.
  if (given->size() != expected.size()) return false;
  return CRYPTO_memcmp(given->data(), expected.data(), expected.size()) == 0;
}

// Browsers share cookies between the ports of a host, so the port in the name keeps two servers on
// one machine from overwriting each other's token.
std::string get_access_cookie_name(std::string_view host_header) {
  const std::string port = split_host_header(host_header).second;
  return std::string(ACCESS_COOKIE_PREFIX) + (port.empty() ? std::string("default") : port);
}

// Returns the first cookie of that name. The cut is at the first "=", so a value may itself
// contain one; a part without "=" is a name with an empty value.
std::optional<std::string> read_cookie(const HeaderView& headers, std::string_view name) {
  for (const std::string& part : support::split(headers.value_or("cookie", ""), ";")) {
    const std::string item = support::strip(part);
    const std::size_t equals = item.find('=');
    const std::string_view key = std::string_view(item).substr(0, equals);
    if (key != name) continue;
    return equals == std::string::npos ? std::string() : item.substr(equals + 1);
  }
  return std::nullopt;
}

namespace detail {

// nullopt lets the request through, a Refusal stops it, and an AccessRedirection stores the token
// in a cookie and sends the browser on. The cookie is tried before the query.
std::optional<AccessDecision> check_access_token(const AccessScope& scope, std::string_view method,
                                                 const HeaderView& headers,
                                                 std::string_view access_token) {
  // These paths are answered without a token. The comparison is by leading text, so everything
  // below a prefix is open too.
  for (const std::string_view prefix : PUBLIC_PATH_PREFIXES)
    if (scope.path.starts_with(prefix)) return std::nullopt;

  const Refusal refusal{401, std::string(MISSING_TOKEN_MESSAGE)};
  const std::string host_value = headers.value_or("host", "");
  // The port becomes part of the cookie name in Set-Cookie, so it is checked before use: a ";" in
  // it would otherwise end the name and begin an attribute.
  if (!is_cookie_name_text(split_host_header(host_value).second)) return refusal;

  const std::string cookie_name = get_access_cookie_name(host_value);
  const std::optional<std::string> cookie = read_cookie(headers, cookie_name);
  if (is_same_token(cookie ? std::optional<std::string_view>(*cookie) : std::nullopt, access_token))
    return std::nullopt;

  const std::vector<support::FormPair> pairs =
      support::form_decode(support::latin1_to_utf8(scope.raw_query));
  std::optional<std::string_view> presented;
  for (const auto& [name, value] : pairs) {
    if (name == ACCESS_QUERY_PARAMETER) {
      // A view into `pairs`, which must therefore stay unchanged until the comparison. If the
      // parameter is repeated, only its first value counts.
      presented = value;
      break;
    }
  }
  // Other methods must bring the cookie: the 303 answer makes a browser continue with GET, and the
  // body of a POST would be lost.
  if (!is_navigation_method(method) || !is_same_token(presented, access_token)) return refusal;

  // Every occurrence of the parameter is dropped, so the token does not stay in the address bar;
  // the other parameters keep their order.
  std::vector<support::FormPair> remaining;
  for (const auto& pair : pairs)
    if (pair.first != ACCESS_QUERY_PARAMETER) remaining.push_back(pair);
  std::string target = support::decode_utf8_replacing(scope.path);
  const std::string query = support::form_encode(remaining);
  if (!query.empty()) target += "?" + query;

  AccessRedirection redirection;
  redirection.location = support::percent_encode(target, ":/%#?=@[]!$&'()*+,;");
  // HttpOnly hides the token from page scripts, and SameSite=strict keeps browsers from sending it
  // with requests that start on other sites.
  redirection.set_cookie = cookie_name + "=" + std::string(access_token) +
                           "; HttpOnly; Max-Age=" + std::to_string(ACCESS_COOKIE_MAX_AGE_SECONDS) +
                           "; Path=/; SameSite=strict";
  // Added for https alone, because browsers generally do not send a Secure cookie back over plain
  // http.
  if (scope.scheme == "https") redirection.set_cookie += "; Secure";
  return redirection;
}

}  // namespace detail

// --- Security headers -----------------------------------------------------

void add_security_headers(std::vector<std::pair<std::string, std::string>>& headers) {
  // A header set by the handler has priority over the default of the same name. Names already
  // present are lower-cased but those of the table are not, so the table must be written in lower
  // case.
  std::set<std::string, std::less<>> present;
  for (const auto& header : headers) present.insert(support::ascii_lower(header.first));
  for (const auto& [name, value] : SECURITY_HEADERS)
    if (!present.contains(name)) headers.emplace_back(std::string(name), std::string(value));
}

// --- Middleware -----------------------------------------------------------

LocalSecurityMiddleware::LocalSecurityMiddleware(SecuritySettings settings)
    : settings_(std::move(settings)) {}

http::Response LocalSecurityMiddleware::refuse(const http::Request& request, const Refusal& refusal) {
  // The final slash matters: "/api" itself gets the plain text answer.
  if (request.path.starts_with("/api/")) return http::Response::detail(refusal.status_code, refusal.message);
  return http::Response::text(refusal.message, refusal.status_code);
}

// Turns the decision into a response; nullopt means that the request may continue.
std::optional<http::Response> LocalSecurityMiddleware::check_access_token(
    const http::Request& request, const HeaderView& headers, std::string_view access_token) const {
  const AccessScope scope{request.path, request.raw_query, request.scheme};
  std::optional<AccessDecision> decision =
      detail::check_access_token(scope, request.method, headers, access_token);
  if (!decision) return std::nullopt;
  if (const auto* refusal = std::get_if<Refusal>(&*decision)) return refuse(request, *refusal);
  auto& redirection = std::get<AccessRedirection>(*decision);
  // Status 303 has the browser fetch the new address with GET, this time with the cookie set just
  // below.
  http::Response answer = http::Response::redirect(std::move(redirection.location), 303);
  answer.add_header("set-cookie", std::move(redirection.set_cookie));
  return answer;
}

http::Response LocalSecurityMiddleware::operator()(const http::Request& request, const Next& next) const {
  const HeaderView headers(request.headers);
  // The lambda gathers every early return into one answer, so refusals and redirections also
  // receive the security headers.
  http::Response answer = [&] {
    // This comes before the token check, so a request with a wrong host or origin is refused even
    // if it carries the right token, and gets no cookie.
    if (const std::optional<Refusal> refusal = find_refusal(request.method, headers, settings_))
      return refuse(request, *refusal);
    // Without a token in the settings, the checks above are the only ones.
    if (const auto& token = settings_.access_token()) {
      if (std::optional<http::Response> token_answer = check_access_token(request, headers, *token))
        return std::move(*token_answer);
    }
    return next(request);
  }();
  add_security_headers(answer.headers());
  return answer;
}

}  // namespace corvanthel::security
