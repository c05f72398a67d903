/*
 * Checks the request security rules at two levels. The first tests call the plain functions
 * directly with tables of inputs: settings, host names, origins, cookies, the token decision and
 * the answer headers. The later ones start SecuredApplication, a real server on a loopback port,
 * and send raw HTTP through the same rules to see status, headers and body. A request meets the
 * host check first, then the fetch metadata and origin checks, and the access token when one is
 * configured. In most tables an empty optional means that nothing is refused.
 */
#include "corvanthel/security.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanthel/http/application.hpp"
#include "corvanthel/http/server.hpp"
#include "corvanthel/support/errors.hpp"
#include "tests/loopback_servers.hpp"

namespace corvanthel::security {
namespace {

const std::string kToken = "Abcdefghij-_.~0123456789";  // 24 allowed characters
// The three settings messages are written out here in full, so a change of wording in the library
// shows up as a test failure.
const std::string kLengthMessage = "CORVANTHEL_ACCESS_TOKEN doit compter au moins 16 caractères.";
const std::string kCharacterMessage =
    "CORVANTHEL_ACCESS_TOKEN ne doit contenir que des lettres, des chiffres et - _ . ~";
const std::string kWildcardMessage = "CORVANTHEL_ALLOWED_HOSTS=* demande aussi CORVANTHEL_ACCESS_TOKEN.";

// Counts pieces, not bytes: repeat("é", 15) gives 15 characters in 30 bytes of UTF-8. The settings
// table relies on this to show that the length rule counts characters.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Turns the throwing constructor into a value that fits a table: no value when the settings are
// accepted, otherwise the text of the ValueError. An exception of another type is not caught here
// and fails the calling test.
std::optional<std::string> settings_error(HostSet hosts, std::optional<std::string> token) {
  try {
    SecuritySettings settings(std::move(hosts), std::move(token));
    return std::nullopt;
  } catch (const support::ValueError& error) {
    return std::string(error.what());
  }
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// --- Settings -------------------------------------------------------------

TEST(SecuritySettings, DefaultsAnswerTheLoopbackNamesExactly) {
  const SecuritySettings settings;
  // Without arguments no token is required, and the three loopback names are the accepted hosts.
  EXPECT_FALSE(settings.access_token().has_value());
  for (const char* name : {"localhost", "127.0.0.1", "::1"}) EXPECT_TRUE(settings.accepts_host(name)) << name;
  // accepts_host compares the text as given, so capitals, brackets and a port must be dealt with
  // before the call. normalize_host_name and split_host_header do that work.
  for (const char* name : {"LOCALHOST", "[::1]", "localhost:8021", "genea.lan", ""})
    EXPECT_FALSE(settings.accepts_host(name)) << name;
}

TEST(SecuritySettings, EmptySetAnswersNoHostName) {
  // A set passed in explicitly replaces the loopback defaults, it does not add to them. The loader
  // behaves differently and puts the loopback names back in.
  const SecuritySettings settings{HostSet{}};
  EXPECT_FALSE(settings.accepts_host("localhost"));
}

TEST(SecuritySettings, RefusesBadValuesInOrderWithFrenchMessages) {
  struct Case {
    const char* name;
    HostSet hosts;
    std::optional<std::string> token;
    std::optional<std::string> error;
  };
  // When several rules are broken the length message comes first: 15 accented letters are both too
  // short and outside the allowed characters, and a wildcard with 10 letters also reports the
  // length. An empty token text counts as a token that is too short, not as an absent one. The
  // constructor does not trim, so a blank before a valid token is refused here although the loader
  // accepts it. The last case has exactly 16 characters, the shortest length allowed.
  const std::vector<Case> cases = {
      {"wildcard without token", {"*"}, std::nullopt, kWildcardMessage},
      {"wildcard with token", {"*"}, repeat("a", 16), std::nullopt},
      {"15 characters", LOOPBACK_HOST_NAMES, repeat("a", 15), kLengthMessage},
      {"16 characters", LOOPBACK_HOST_NAMES, repeat("a", 16), std::nullopt},
      {"empty token text", LOOPBACK_HOST_NAMES, std::string(), kLengthMessage},
      {"blank inside", LOOPBACK_HOST_NAMES, "abcdefgh ijklmnop", kCharacterMessage},
      {"plus sign", LOOPBACK_HOST_NAMES, "abcdefgh+ijklmnop", kCharacterMessage},
      {"slash", LOOPBACK_HOST_NAMES, "abcdefgh/ijklmnop", kCharacterMessage},
      {"equals sign", LOOPBACK_HOST_NAMES, "abcdefghijklmnop=", kCharacterMessage},
      {"blank before a valid token", LOOPBACK_HOST_NAMES, " " + kToken, kCharacterMessage},
      {"16 accented letters", LOOPBACK_HOST_NAMES, repeat("é", 16), kCharacterMessage},
      {"15 accented letters", LOOPBACK_HOST_NAMES, repeat("é", 15), kLengthMessage},
      {"wildcard with short token", {"*"}, repeat("a", 10), kLengthMessage},
      {"all unreserved signs", LOOPBACK_HOST_NAMES, "AZaz09-._~AZaz09", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settings_error(c.hosts, c.token), c.error);
  }
}

TEST(SecuritySettings, WildcardWithTokenAcceptsEveryHostName) {
  const SecuritySettings settings{HostSet{"*"}, kToken};
  // With the wildcard even the empty name and a name that still carries its port are accepted,
  // because no comparison with the set is needed.
  for (const char* name : {"", "evil.example", "LOCALHOST:1"}) EXPECT_TRUE(settings.accepts_host(name));
}

TEST(NormalizeHostName, TrimsLowerCasesAndDropsBracketsIndependently) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // Each bracket is dropped by itself, and only at its own end of the text. In "[::1]:8021" the
  // opening bracket goes but the closing one stays, since it is not the last character. Trimming
  // and lower-casing go beyond ASCII: the no-break space is removed and É becomes é.
  const std::vector<Case> cases = {
      {"  [FE80::1]\t", "fe80::1"}, {"[::1", "::1"}, {"::1]", "::1"},
      {"[::1]:8021", "::1]:8021"}, {"Genea.LAN", "genea.lan"}, {"\u00a0ÉCOLE ", "école"},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(normalize_host_name(c.value), c.expected);
  }
}

// The environment belongs to the whole process, so both variables are cleared before and after
// each test. A value from the calling shell or from an earlier test would otherwise change what
// the loader returns.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    unsetenv("CORVANTHEL_ACCESS_TOKEN");
    unsetenv("CORVANTHEL_ALLOWED_HOSTS");
  }
  // Keeps an unset variable apart from one set to empty text. The table has a case for both,
  // although the loader is expected to treat them alike.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
};

TEST_F(EnvironmentTest, LoaderBuildsHostsAndTokenFromTheVariables) {
  // The two configured names after normalising, plus the loopback names, which the loader adds so
  // that a configured list does not shut out the local machine.
  const HostSet lan = {"genea.lan", "fe80::1", "localhost", "127.0.0.1", "::1"};
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::optional<std::string> hosts;
    HostSet expected_hosts;
    std::optional<std::string> expected_token;
  };
  // A token that is blank after trimming counts as none. A token without a host list opens the
  // hosts to "*", but once hosts are given the list is kept even with a token. Blank entries
  // between commas are dropped before normalising, which is why "[]" survives as an entry and then
  // becomes the empty name.
  const std::vector<Case> cases = {
      {"both unset", std::nullopt, std::nullopt, LOOPBACK_HOST_NAMES, std::nullopt},
      {"both empty", "", "", LOOPBACK_HOST_NAMES, std::nullopt},
      {"token of white space", " \t ", std::nullopt, LOOPBACK_HOST_NAMES, std::nullopt},
      {"token with blanks around", "  " + kToken + "\n", std::nullopt, {"*"}, kToken},
      {"hosts of commas and blanks", std::nullopt, ",, , ", LOOPBACK_HOST_NAMES, std::nullopt},
      {"normalised names without token", std::nullopt, " Genea.LAN ,[FE80::1]", lan, std::nullopt},
      {"normalised names with token", kToken, " Genea.LAN ,[FE80::1]", lan, kToken},
      {"wildcard with token", kToken, "*", {"*", "localhost", "127.0.0.1", "::1"}, kToken},
      {"empty brackets add the empty name", std::nullopt, "[]",
       {"", "localhost", "127.0.0.1", "::1"}, std::nullopt},
      {"entry with a port kept whole", std::nullopt, "genea.lan:8021",
       {"genea.lan:8021", "localhost", "127.0.0.1", "::1"}, std::nullopt},
  };
  // Both variables are written again for each case, including the unset ones, so no case inherits
  // a value from the one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("CORVANTHEL_ACCESS_TOKEN", c.token);
    set("CORVANTHEL_ALLOWED_HOSTS", c.hosts);
    const SecuritySettings settings = load_security_settings_from_environment();
    EXPECT_EQ(settings.allowed_hosts(), c.expected_hosts);
    EXPECT_EQ(settings.access_token(), c.expected_token);
  }
}

TEST_F(EnvironmentTest, LoaderRefusesWildcardWithoutToken) {
  setenv("CORVANTHEL_ALLOWED_HOSTS", "*", 1);
  try {
    load_security_settings_from_environment();
    // Needed because a loader that returned normally would otherwise let the test end without
    // checking anything.
    FAIL() << "no error";
  } catch (const support::ValueError& error) {
    EXPECT_EQ(std::string(error.what()), kWildcardMessage);
  }
}

// The loader keeps "genea.lan:8021" as one name, while the request's Host is split into
// "genea.lan" and "8021" before the lookup. The name looked up is then "genea.lan", which is not
// in the set, so even an identical looking header gets the 400.
TEST_F(EnvironmentTest, EntryWithPortNeverMatches) {
  setenv("CORVANTHEL_ALLOWED_HOSTS", "genea.lan:8021", 1);
  const SecuritySettings settings = load_security_settings_from_environment();
  const HeaderView headers(Headers{{"Host", "genea.lan:8021"}});
  EXPECT_EQ(find_refusal("GET", headers, settings), (Refusal{400, std::string(UNKNOWN_HOST_MESSAGE)}));
}

TEST(IsLoopbackHost, RecognisesLoopbackInterfacesOnly) {
  struct Case {
    const char* host;
    bool expected;
  };
  const std::vector<Case> cases = {
      {" LOCALHOST ", true}, {"127.0.0.1", true}, {"127.255.3.4", true}, {"[::1]", true},
      {"::1", true},         {"0.0.0.0", false},  {"127.0.0.1:8021", false},
      {"localhost.", false}, {"192.168.1.2", false}, {"::ffff:127.0.0.1", false},
      {"", false},           {"127.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host), c.expected);
  }
}

// --- Request origin checks ------------------------------------------------

TEST(HeaderView, FindsNamesInAnyCaseFirstOccurrenceAndKeepsEmptyValues) {
  // The value of X-Byte is the single byte E9, which is not valid UTF-8 by itself. The view is
  // expected to read header bytes as Latin-1 and hand them out as UTF-8.
  const HeaderView headers(Headers{{"X-Dup", "first"}, {"x-dup", "second"}, {"Origin", ""}, {"X-Byte", "\xe9"}});
  ASSERT_NE(headers.find("x-dup"), nullptr);
  EXPECT_EQ(*headers.find("x-dup"), "first");
  // An empty header and an absent one must stay distinct: the first gives a pointer to empty text,
  // the second a null pointer. The pointer is therefore checked before it is read.
  ASSERT_NE(headers.find("origin"), nullptr);
  EXPECT_EQ(*headers.find("origin"), "");
  EXPECT_EQ(headers.find("referer"), nullptr);
  EXPECT_EQ(*headers.find("x-byte"), "é");  // one byte, one Latin-1 character
}

TEST(SplitHostHeader, SplitsNameAndPort) {
  struct Case {
    const char* value;
    const char* host;
    const char* port;
  };
  // Outer blanks are trimmed before the split, so the blank in "localhost :8021" stays in the name
  // and later makes the host check fail. A bare "::1" is taken as a name without a port, not cut
  // at one of its colons. After a closing bracket the rest is the port even when the colon is
  // missing, as in "[::1]8021".
  const std::vector<Case> cases = {
      {"localhost:8021", "localhost", "8021"}, {" LocalHost ", "localhost", ""},
      {"[::1]:8021", "::1", "8021"},           {"[::1]", "::1", ""},
      {"[::1", "::1", ""},                     {"::1", "::1", ""},
      {"localhost:", "localhost", ""},         {"", "", ""},
      {"localhost :8021", "localhost ", "8021"}, {"[::1]8021", "::1", "8021"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(split_host_header(c.value), std::make_pair(std::string(c.host), std::string(c.port)));
  }
}

TEST(IsSameOrigin, ComparesTheWholeAuthority) {
  struct Case {
    const char* origin;
    const char* host;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8021", "localhost:8021", true},
      {"https://localhost:8021", "localhost:8021", true},
      {"http://LOCALHOST:8021", "localhost:8021", true},
      {" HTTP://localhost:8021/ ", " LocalHost:8021 ", true},
      {"http://[::1]:8021", "[::1]:8021", true},
      {"http://127.0.0.1:8021", "localhost:8021", false},
      {"http://localhost", "localhost:8021", false},
      {"http://localhost:8020", "localhost:8021", false},
      {"http://user@localhost:8021", "localhost:8021", false},
      {"null", "localhost:8021", false},
      {"", "", false},
      {"localhost:8021", "localhost:8021", false},  // "localhost" read as the scheme, no authority
      {"//localhost:8021", "localhost:8021", false},
      {"1http://localhost:8021", "localhost:8021", false},
      {"http://[::1:8021", "[::1:8021", false},
      {"http://::1]:8021", "::1]:8021", false},
      {"http://[evil.example]:8021", "[evil.example]:8021", false},
      {"http://[127.0.0.1]:8021", "[127.0.0.1]:8021", false},
      {"http://loc\talhost:8021", "localhost:8021", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(is_same_origin(c.origin, c.host), c.expected);
  }
}

// The expected value tells which check answered: 400 comes from the host check, 403 from the fetch
// metadata or origin check.
TEST(FindRefusal, RunsHostFetchMetadataAndOriginChecksInOrder) {
  const Refusal unknown_host{400, std::string(UNKNOWN_HOST_MESSAGE)};
  const Refusal foreign{403, std::string(FOREIGN_REQUEST_MESSAGE)};
  const std::string host = "localhost:8021";
  struct Case {
    const char* name;
    const char* method;
    Headers headers;
    std::optional<Refusal> expected;
  };
  // A request with a foreign host and a cross-site mark gets 400, which shows that the host is
  // judged first. A cross-site or same-site request gets 403 unless it is a GET in mode navigate
  // whose destination is document or absent. The origin is compared for POST, PUT, PATCH and
  // DELETE, and a missing Origin passes. Methods and Sec-Fetch values are matched with their exact
  // case, so "Navigate" earns no exemption. A same-origin mark does not replace the origin check,
  // as the last case shows.
  const std::vector<Case> cases = {
      {"no host", "GET", {}, unknown_host},
      {"empty host", "GET", {{"Host", ""}}, unknown_host},
      {"blank host", "GET", {{"Host", "   "}}, unknown_host},
      {"localhost", "GET", {{"Host", host}}, std::nullopt},
      {"ipv4 loopback", "GET", {{"Host", "127.0.0.1:8021"}}, std::nullopt},
      {"ipv6 loopback", "GET", {{"Host", "[::1]:8021"}}, std::nullopt},
      {"rebinding name", "GET", {{"Host", "attacker.example:8021"}}, unknown_host},
      {"blank inside the name", "GET", {{"Host", "localhost :8021"}}, unknown_host},
      {"long ipv6 loopback", "GET", {{"Host", "[0:0:0:0:0:0:0:1]:8021"}}, unknown_host},
      {"foreign host also cross-site", "POST",
       {{"Host", "evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, unknown_host},
      {"cross-site navigation to a document", "GET",
       {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "document"}},
       std::nullopt},
      {"cross-site navigation without destination", "GET",
       {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}},
       std::nullopt},
      {"cross-site navigation into an iframe", "GET",
       {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "iframe"}},
       foreign},
      {"cross-site navigation by POST", "POST",
       {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "document"}},
       foreign},
      {"same-site fetch", "GET", {{"Host", host}, {"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "cors"}},
       foreign},
      {"same-origin fetch", "GET", {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}}, std::nullopt},
      {"site none", "GET", {{"Host", host}, {"Sec-Fetch-Site", "none"}}, std::nullopt},
      {"site in capitals", "GET", {{"Host", host}, {"Sec-Fetch-Site", "Cross-Site"}}, std::nullopt},
      {"mode Navigate is no navigation", "GET",
       {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "Navigate"}}, foreign},
      {"post without origin", "POST", {{"Host", host}}, std::nullopt},
      {"post same origin", "POST", {{"Host", host}, {"Origin", "http://LOCALHOST:8021"}}, std::nullopt},
      {"post null origin", "POST", {{"Host", host}, {"Origin", "null"}}, foreign},
      {"post other address", "POST", {{"Host", host}, {"Origin", "http://127.0.0.1:8021"}}, foreign},
      {"post without port", "POST", {{"Host", host}, {"Origin", "http://localhost"}}, foreign},
      {"post other port", "POST", {{"Host", host}, {"Origin", "http://localhost:8020"}}, foreign},
      {"post unparsable origin", "POST", {{"Host", host}, {"Origin", "http://[::1:8021"}}, foreign},
      {"delete other port", "DELETE", {{"Host", host}, {"Origin", "http://localhost:8020"}}, foreign},
      {"put other port", "PUT", {{"Host", host}, {"Origin", "http://localhost:8020"}}, foreign},
      {"patch other port", "PATCH", {{"Host", host}, {"Origin", "http://localhost:8020"}}, foreign},
      {"get foreign origin", "GET", {{"Host", host}, {"Origin", "http://evil.example"}}, std::nullopt},
      {"options foreign origin", "OPTIONS", {{"Host", host}, {"Origin", "http://evil.example"}},
       std::nullopt},
      {"lower-case method is not unsafe", "post", {{"Host", host}, {"Origin", "null"}}, std::nullopt},
      {"same-origin site with a foreign origin", "POST",
       {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}}, foreign},
  };
  // Default settings keep the token out of this test and leave the three loopback names as
  // accepted hosts.
  const SecuritySettings settings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_refusal(c.method, HeaderView(c.headers), settings), c.expected);
  }
}

// --- Access token ---------------------------------------------------------

TEST(IsSameToken, ComparesBytesExactly) {
  // The presented token is optional because a request may carry none, and that never matches. The
  // longer and the last-character variants show that a matching beginning is not enough.
  EXPECT_TRUE(is_same_token(std::string_view(kToken), kToken));
  EXPECT_FALSE(is_same_token(std::nullopt, kToken));
  EXPECT_FALSE(is_same_token(std::string_view(""), kToken));
  EXPECT_FALSE(is_same_token(std::string_view(kToken + "x"), kToken));
  EXPECT_FALSE(is_same_token(std::string_view(kToken.substr(0, kToken.size() - 1) + "X"), kToken));
}

// Browsers do not separate cookies by port, so two servers on localhost would overwrite each
// other's cookie if the name were fixed. Putting the port in the name keeps them apart, and
// "default" stands in when the host names no port.
TEST(AccessCookieName, FollowsThePortOfTheHost) {
  EXPECT_EQ(get_access_cookie_name("localhost:8021"), "corvanthel-access-8021");
  EXPECT_EQ(get_access_cookie_name("[::1]:8021"), "corvanthel-access-8021");
  EXPECT_EQ(get_access_cookie_name("localhost"), "corvanthel-access-default");
  EXPECT_EQ(get_access_cookie_name("::1"), "corvanthel-access-default");
  EXPECT_EQ(get_access_cookie_name(""), "corvanthel-access-default");
}

TEST(ReadCookie, ReadsTheFirstExactlyNamedPart) {
  const std::string name = "corvanthel-access-8021";
  struct Case {
    const char* name;
    Headers headers;
    std::optional<std::string> expected;
  };
  // Parts may be separated with or without a blank after the semicolon, and the first part with
  // the exact name wins. A blank before the equals sign belongs to the name and prevents a match,
  // while one after it belongs to the value. A bare name reads as an empty value, which differs
  // from no cookie at all. A second Cookie header is not looked at.
  const std::vector<Case> cases = {
      {"after other cookies", {{"Cookie", "a=1; theme=dark;corvanthel-access-8021=" + kToken}}, kToken},
      {"twice", {{"Cookie", name + "=first; " + name + "=second"}}, "first"},
      {"blank before equals", {{"Cookie", name + " =" + kToken}}, std::nullopt},
      {"blank after equals", {{"Cookie", name + "= " + kToken}}, " " + kToken},
      {"bare name", {{"Cookie", name}}, ""},
      {"other port", {{"Cookie", "corvanthel-access-8022=" + kToken}}, std::nullopt},
      {"no header", {}, std::nullopt},
      {"only the first header", {{"Cookie", "a=1"}, {"Cookie", name + "=" + kToken}}, std::nullopt},
      {"value kept quoted", {{"Cookie", name + "=\"x\""}}, "\"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_cookie(HeaderView(c.headers), name), c.expected);
  }
}

// The cookie is compared as one string, so the order of the attributes matters as well as their
// values. Max-Age is in seconds: 2592000 is 30 days of 86400.
std::string expected_cookie(const std::string& name, bool secure = false) {
  return name + "=" + kToken + "; HttpOnly; Max-Age=2592000; Path=/; SameSite=strict" +
         (secure ? "; Secure" : "");
}

// No value means the request goes on to the application. Otherwise the decision holds either a
// refusal or a redirection that stores the token in a cookie and removes it from the address.
TEST(CheckAccessToken, LetsThroughRedirectsOrRefuses) {
  const Refusal missing{401, std::string(MISSING_TOKEN_MESSAGE)};
  const std::string cookie8021 = expected_cookie("corvanthel-access-8021");
  const Headers plain = {{"Host", "localhost:8021"}};
  const Headers with_cookie = {{"Host", "localhost:8021"}, {"Cookie", "corvanthel-access-8021=" + kToken}};
  struct Case {
    const char* name;
    const char* method;
    AccessScope scope;
    Headers headers;
    std::optional<AccessDecision> expected;
  };
  // A valid cookie settles the matter before the query is read. Otherwise the first access
  // parameter counts, and only for GET and HEAD. On success the access parameters are removed and
  // the rest is decoded and encoded again: "a=1&access=...&b=&c" becomes "a=1&b=&c=", and
  // "y=%2f&z=%20" becomes "y=%2F&z=+". A port such as "80;x" could not form a cookie name, since a
  // semicolon ends it, so even the right token is refused. "/static" without its slash is not
  // public.
  const std::vector<Case> cases = {
      {"static file", "GET", {"/static/app.js", "", "http"}, plain, std::nullopt},
      {"asset file", "GET", {"/assets/fonts/x.woff2", "", "http"}, plain, std::nullopt},
      {"static without slash", "GET", {"/static", "", "http"}, plain, missing},
      {"index", "GET", {"/", "", "http"}, plain, missing},
      {"api path", "GET", {"/api/profiles", "", "http"}, plain, missing},
      {"valid cookie", "POST", {"/api/profiles", "", "http"}, with_cookie, std::nullopt},
      {"valid cookie and a wrong parameter", "GET", {"/", "access=wrong", "http"}, with_cookie,
       std::nullopt},
      {"cookie of another port", "GET", {"/", "", "http"},
       {{"Host", "localhost:8022"}, {"Cookie", "corvanthel-access-8021=" + kToken}}, missing},
      {"token in the query", "GET", {"/", "access=" + kToken, "http"}, plain,
       AccessRedirection{"/", cookie8021}},
      {"other parameters kept and re-encoded", "GET",
       {"/personnes", "a=1&access=" + kToken + "&b=&c", "http"}, plain,
       AccessRedirection{"/personnes?a=1&b=&c=", cookie8021}},
      {"plus and escapes re-encoded", "GET", {"/", "x=a+b&y=%2f&z=%20&access=" + kToken, "http"},
       plain, AccessRedirection{"/?x=a+b&y=%2F&z=+", cookie8021}},
      {"percent-encoded token", "GET", {"/", "access=%41bcdefghij-_.~0123456789", "http"}, plain,
       AccessRedirection{"/", cookie8021}},
      {"head", "HEAD", {"/", "access=" + kToken, "http"}, plain, AccessRedirection{"/", cookie8021}},
      {"https sets Secure", "GET", {"/", "access=" + kToken, "https"}, plain,
       AccessRedirection{"/", expected_cookie("corvanthel-access-8021", true)}},
      {"no port", "GET", {"/", "access=" + kToken, "http"}, {{"Host", "localhost"}},
       AccessRedirection{"/", expected_cookie("corvanthel-access-default")}},
      {"accented path escaped", "GET", {"/fiche/é", "access=" + kToken, "http"}, plain,
       AccessRedirection{"/fiche/%C3%A9", cookie8021}},
      {"first of two parameters holds it", "GET", {"/", "access=" + kToken + "&access=x&k=v", "http"},
       plain, AccessRedirection{"/?k=v", cookie8021}},
      {"only the second holds it", "GET", {"/", "access=x&access=" + kToken, "http"}, plain, missing},
      {"capitals are another parameter", "GET", {"/", "ACCESS=" + kToken, "http"}, plain, missing},
      {"wrong value", "GET", {"/", "access=wrong", "http"}, plain, missing},
      {"empty value", "GET", {"/", "access=", "http"}, plain, missing},
      {"bare parameter", "GET", {"/", "access", "http"}, plain, missing},
      {"post with the token", "POST", {"/api/profiles", "access=" + kToken, "http"}, plain, missing},
      {"delete with the token", "DELETE", {"/", "access=" + kToken, "http"}, plain, missing},
      {"port that cannot name a cookie", "GET", {"/", "access=" + kToken, "http"},
       {{"Host", "localhost:80;x"}}, missing},
      {"port with a blank", "GET", {"/", "access=" + kToken, "http"}, {{"Host", "localhost:8 1"}},
       missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decision = detail::check_access_token(c.scope, c.method, HeaderView(c.headers), kToken);
    // Stops the test here on a mismatch, because the lines below read both optionals when the
    // decision has a value.
    ASSERT_EQ(decision.has_value(), c.expected.has_value());
    if (!decision) continue;
    if (const auto* refusal = std::get_if<Refusal>(&*decision)) {
      ASSERT_TRUE(std::holds_alternative<Refusal>(*c.expected));
      EXPECT_EQ(*refusal, std::get<Refusal>(*c.expected));
    } else {
      // Location and cookie are compared separately, so a failure tells which of the two is wrong.
      const auto& redirection = std::get<AccessRedirection>(*decision);
      ASSERT_TRUE(std::holds_alternative<AccessRedirection>(*c.expected));
      EXPECT_EQ(redirection.location, std::get<AccessRedirection>(*c.expected).location);
      EXPECT_EQ(redirection.set_cookie, std::get<AccessRedirection>(*c.expected).set_cookie);
    }
  }
}

TEST(CheckAccessToken, RefusalNeverEchoesThePresentedValue) {
  // The presented value is the token plus one letter: wrong, yet it contains kToken. One search of
  // the message for kToken therefore finds both an echo of the request and a leak of the
  // configured token.
  const auto decision = detail::check_access_token({"/", "access=" + kToken + "x", "http"}, "GET",
                                                   HeaderView(Headers{{"Host", "localhost:8021"}}), kToken);
  // Must hold before std::get below, which throws when the variant contains the other type.
  ASSERT_TRUE(decision && std::holds_alternative<Refusal>(*decision));
  EXPECT_EQ(std::get<Refusal>(*decision).message.find(kToken), std::string::npos);
}

// --- Security headers -----------------------------------------------------

TEST(AddSecurityHeaders, AppendsOnlyTheMissingOnesInTableOrder) {
  Headers none;
  add_security_headers(none);
  // The headers are an ordered list and compared as such, so the order in which they are appended
  // is part of what is checked.
  EXPECT_EQ(none, (Headers{{"x-content-type-options", "nosniff"},
                           {"x-frame-options", "DENY"},
                           {"cross-origin-resource-policy", "same-origin"},
                           {"cross-origin-opener-policy", "same-origin"}}));

  // The existing X-Frame-Options is recognised despite its capitals and keeps its value and place.
  // Only the other three are appended, behind the headers already there.
  Headers own = {{"content-type", "text/html"}, {"X-Frame-Options", "SAMEORIGIN"}};
  add_security_headers(own);
  EXPECT_EQ(own, (Headers{{"content-type", "text/html"},
                          {"X-Frame-Options", "SAMEORIGIN"},
                          {"x-content-type-options", "nosniff"},
                          {"cross-origin-resource-policy", "same-origin"},
                          {"cross-origin-opener-policy", "same-origin"}}));
}

// --- Middleware inside the web layer, over loopback HTTP ------------------

using corvanthel::testing::exchange_raw;
using corvanthel::testing::RawAnswer;

// A type of its own lets the application register a handler for exactly this error. The crash
// route throws std::logic_error instead, for which no handler is registered.
struct MissingElement : std::runtime_error {
  MissingElement() : std::runtime_error("missing") {}
};

// A small application behind the security layer: a few API routes, an index
// page, a static directory, an error handler and a route that fails.
class SecuredApplication {
 public:
  explicit SecuredApplication(SecuritySettings settings) {
    // The process number keeps parallel test runs apart and the counter keeps apart the instances
    // within one run, so no two of them share or delete the same directory.
    static int counter = 0;
    static_directory_ = std::filesystem::temp_directory_path() /
                        ("corvanthel-static-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(static_directory_);
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the server can be asked for it.
    std::ofstream(static_directory_ / "app.js") << "console.log(1);";

    // Registers one route and uses its path as its name too. The handler is moved into the route
    // and the route into the application, so neither is used again here.
    const auto text_route = [this](const char* method, const char* path, http::Handler handler) {
      http::Route route;
      route.method = method;
      route.path = path;
      route.name = path;
      route.handler = std::move(handler);
      application_.add_route(std::move(route));
    };
    text_route("GET", "/api/profiles", [](http::RequestContext&) { return http::Response::json_text("[]"); });
    text_route("POST", "/api/profiles",
               [](http::RequestContext&) { return http::Response::json_text("{}", 201); });
    // Sends the raw query back, which lets a test see that the security layer passed the access
    // parameter on unchanged.
    text_route("GET", "/api/query",
               [](http::RequestContext& context) { return http::Response::text(context.request().raw_query); });
    text_route("GET", "/api/framed", [](http::RequestContext&) {
      http::Response answer = http::Response::json_text("{}");
      answer.add_header("X-Frame-Options", "SAMEORIGIN");
      return answer;
    });
    // The body is 2002 bytes, 2000 digits and two brackets, long enough for the compression test
    // to expect gzip.
    text_route("GET", "/api/big", [](http::RequestContext&) {
      return http::Response::json_text("[" + std::string(2000, '1') + "]");
    });
    // The return type has to be written out: a lambda that only throws would be deduced as
    // returning void and would not fit a handler that returns a response.
    text_route("GET", "/api/missing", [](http::RequestContext&) -> http::Response { throw MissingElement(); });
    text_route("GET", "/api/crash",
               [](http::RequestContext&) -> http::Response { throw std::logic_error("broken"); });
    text_route("GET", "/", [](http::RequestContext&) { return http::Response::html("<html></html>"); });
    application_.mount_static("/static", static_directory_, {"static", "no-cache"});
    application_.add_exception_handler<MissingElement>(
        [](const MissingElement&, const http::Request&) { return http::Response::detail(404, "Élément introuvable."); });
    // The settings are moved into the layer. Routes, static files, the error handler and this
    // layer are all registered before the server starts, so the first request already meets the
    // complete application.
    application_.add_middleware(LocalSecurityMiddleware(std::move(settings)));
    server_ = std::make_unique<http::Server>(application_);
    server_->start();
  }
  // The server stops first so that no request is still reading the files being deleted. The error
  // code overload of remove_all reports a failure without throwing, which matters in a destructor.
  ~SecuredApplication() {
    server_->stop();
    std::error_code ignored;
    std::filesystem::remove_all(static_directory_, ignored);
  }

  int port() const { return server_->port(); }
  // Uses the port the server really has, since the origin checks and the cookie name both depend
  // on it.
  std::string host() const { return "localhost:" + std::to_string(port()); }

  // One request with exactly these headers (and Connection: close).
  RawAnswer send(const std::string& method, const std::string& target, const Headers& headers,
                 const std::string& body = "") const {
    // The request is put together by hand so that a test can leave out Host or send it twice,
    // which an ordinary client library would tend to prevent.
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    // A POST states its length even when the body is empty, giving "Content-Length: 0", so the
    // server knows that no body follows.
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n" + body;
    return exchange_raw(port(), request);
  }

 private:
  std::filesystem::path static_directory_;
  // Declared before server_, so it is destroyed after it: members go in reverse order, and the
  // server is built on this application.
  http::Application application_;
  std::unique_ptr<http::Server> server_;
};

// Compares the full list of values for each name with a list of one, so a header added twice fails
// just as a missing one does.
void expect_security_headers(const RawAnswer& answer, const char* frame_options = "DENY") {
  EXPECT_EQ(answer.all("x-content-type-options"), std::vector<std::string>{"nosniff"});
  EXPECT_EQ(answer.all("x-frame-options"), std::vector<std::string>{frame_options});
  EXPECT_EQ(answer.all("cross-origin-resource-policy"), std::vector<std::string>{"same-origin"});
  EXPECT_EQ(answer.all("cross-origin-opener-policy"), std::vector<std::string>{"same-origin"});
}

// The bodies are compared byte for byte, so the accents must arrive as plain UTF-8 and not as JSON
// escapes.
const std::string kUnknownHostJson = R"({"detail":"Adresse non autorisée pour ce serveur Corvanthel."})";
const std::string kForeignJson = R"({"detail":"Requête refusée : elle vient d'un autre site que Corvanthel."})";

TEST(LocalSecurityMiddleware, RefusesOrPassesRequestsOverHttpWithTheSecurityHeaders) {
  const SecuredApplication app{SecuritySettings()};
  const std::string host = app.host();
  // Used only as text in an Origin header, so nothing has to listen on that port. It differs from
  // the server's own origin in the port alone.
  const std::string other_port = "http://localhost:" + std::to_string(app.port() + 1);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    Headers headers;
    int status;
    std::string content_type;
    std::string body;
  };
  const std::string json = "application/json";
  const std::string text = "text/plain; charset=utf-8";
  // The form of a refusal follows the path: JSON under "/api/", plain text elsewhere, including
  // "/api" without the slash. The Host header is judged on its own, whatever address the
  // connection used, so "[::1]" passes as a name. With two Host headers the first decides. The 404
  // case shows that an answer made by an error handler also travels back through the layer.
  const std::vector<Case> cases = {
      {"api refusal is json", "GET", "/api/profiles", {{"Host", "evil.example"}}, 400, json, kUnknownHostJson},
      {"index refusal is text", "GET", "/", {{"Host", "evil.example"}}, 400, text,
       std::string(UNKNOWN_HOST_MESSAGE)},
      {"api without slash is text", "GET", "/api", {{"Host", "evil.example"}}, 400, text,
       std::string(UNKNOWN_HOST_MESSAGE)},
      {"no host header", "GET", "/api/profiles", {}, 400, json, kUnknownHostJson},
      {"dns rebinding name with our port", "GET", "/api/profiles", {{"Host", "attacker.example:" + std::to_string(app.port())}},
       400, json, kUnknownHostJson},
      {"static files are checked too", "GET", "/static/app.js", {{"Host", "evil.example"}}, 400, text,
       std::string(UNKNOWN_HOST_MESSAGE)},
      {"localhost passes", "GET", "/api/profiles", {{"Host", host}}, 200, json, "[]"},
      {"ipv4 loopback passes", "GET", "/api/profiles", {{"Host", "127.0.0.1:" + std::to_string(app.port())}}, 200,
       json, "[]"},
      {"ipv6 literal passes", "GET", "/api/profiles", {{"Host", "[::1]:" + std::to_string(app.port())}}, 200, json,
       "[]"},
      {"repeated host: the first counts", "GET", "/api/profiles", {{"Host", "evil.example"}, {"Host", host}}, 400,
       json, kUnknownHostJson},
      {"write with null origin", "POST", "/api/profiles", {{"Host", host}, {"Origin", "null"}}, 403, json,
       kForeignJson},
      {"write from another port", "POST", "/api/profiles", {{"Host", host}, {"Origin", other_port}}, 403, json,
       kForeignJson},
      {"write with an unparsable origin", "POST", "/api/profiles", {{"Host", host}, {"Origin", "http://[::1"}},
       403, json, kForeignJson},
      {"write from the same origin", "POST", "/api/profiles", {{"Host", host}, {"Origin", "http://" + host}}, 201,
       json, "{}"},
      {"write from the same ipv6 origin", "POST", "/api/profiles",
       {{"Host", "[::1]:" + std::to_string(app.port())}, {"Origin", "http://[::1]:" + std::to_string(app.port())}},
       201, json, "{}"},
      {"write without origin", "POST", "/api/profiles", {{"Host", host}}, 201, json, "{}"},
      {"cross-site fetch", "GET", "/api/profiles",
       {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}}, 403, json, kForeignJson},
      {"cross-site navigation", "GET", "/",
       {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "document"}},
       200, "text/html; charset=utf-8", "<html></html>"},
      {"cross-site iframe", "GET", "/",
       {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "iframe"}},
       403, text, std::string(FOREIGN_REQUEST_MESSAGE)},
      {"error handler answer", "GET", "/api/missing", {{"Host", host}}, 404, json,
       R"({"detail":"Élément introuvable."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawAnswer answer = app.send(c.method, c.target, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.first("content-type"), c.content_type);
    EXPECT_EQ(answer.body, c.body);
    // Holds for refusals as well as for answers from the application, so it is checked in every
    // case.
    expect_security_headers(answer);
  }
}

TEST(LocalSecurityMiddleware, KeepsAnAnswersOwnFrameOptions) {
  const SecuredApplication app{SecuritySettings()};
  const RawAnswer answer = app.send("GET", "/api/framed", {{"Host", app.host()}});
  EXPECT_EQ(answer.status, 200);
  // Expects exactly one value, the route's own, which shows that DENY was not added next to it.
  expect_security_headers(answer, "SAMEORIGIN");
}

TEST(LocalSecurityMiddleware, CompressedAnswersGetTheHeadersOnceAndRefusalsStayPlain) {
  const SecuredApplication app{SecuritySettings()};
  // Compression and the security headers both change the same answer, and the check below makes
  // sure each security header still appears once.
  const RawAnswer big = app.send("GET", "/api/big", {{"Host", app.host()}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.first("content-encoding"), "gzip");
  expect_security_headers(big);

  // Asks for gzip on the same route, but the refusal is made before the route is reached and goes
  // out uncompressed, with a readable JSON body. "<absent>" is what first gives for a header that
  // is not there.
  const RawAnswer refused = app.send("GET", "/api/big", {{"Host", "evil.example"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.first("content-encoding"), "<absent>");
  EXPECT_EQ(refused.body, kUnknownHostJson);
}

// std::logic_error has no registered handler, so the client gets the generic 500, without the text
// "broken" and without the security headers. MissingElement differs in this: its handler turns it
// into a 404 that does carry them.
TEST(LocalSecurityMiddleware, UnexpectedFailureIsAPlain500WithoutTheHeaders) {
  const SecuredApplication app{SecuritySettings()};
  const RawAnswer answer = app.send("GET", "/api/crash", {{"Host", app.host()}});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "Internal Server Error");
  EXPECT_EQ(answer.first("x-content-type-options"), "<absent>");
  EXPECT_EQ(answer.first("x-frame-options"), "<absent>");
}

TEST(LocalSecurityMiddleware, TokenIsGivenOnceThenKeptInTheCookieOfThePort) {
  const SecuredApplication app{SecuritySettings(LOOPBACK_HOST_NAMES, kToken)};
  const std::string host = app.host();
  // The server's port differs from run to run, so the cookie name has to be built from it and
  // cannot be a constant.
  const std::string cookie_name = "corvanthel-access-" + std::to_string(app.port());
  const std::string cookie = cookie_name + "=" + kToken;

  // The first visit brings the token in the query. It is cut out and the rest re-encoded, so
  // "/?x=1&access=...&y=%2f" leads to "/?x=1&y=%2F". A 303 makes the browser fetch that address
  // with GET, and the token no longer appears in it.
  const RawAnswer redirected = app.send("GET", "/?x=1&access=" + kToken + "&y=%2f", {{"Host", host}});
  EXPECT_EQ(redirected.status, 303);
  EXPECT_EQ(redirected.first("location"), "/?x=1&y=%2F");
  EXPECT_EQ(redirected.all("set-cookie"),
            std::vector<std::string>{cookie + "; HttpOnly; Max-Age=2592000; Path=/; SameSite=strict"});
  // The redirection has no body, so it names no content type and states a length of zero.
  EXPECT_EQ(redirected.first("content-type"), "<absent>");
  EXPECT_EQ(redirected.first("content-length"), "0");
  EXPECT_EQ(redirected.body, "");
  expect_security_headers(redirected);

  // The cookie stands behind another one and the query holds a wrong token. The cookie is enough,
  // and the wrong parameter is neither refused nor removed.
  const RawAnswer passed = app.send("GET", "/api/query?access=wrong", {{"Host", host}, {"Cookie", "a=b; " + cookie}});
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(passed.body, "access=wrong") << "the parameter reaches the application unchanged";
  expect_security_headers(passed);

  // The cookie also covers writes. No Origin is sent here, which the origin check lets pass.
  const RawAnswer write = app.send("POST", "/api/profiles", {{"Host", host}, {"Cookie", cookie}});
  EXPECT_EQ(write.status, 201);
}

TEST(LocalSecurityMiddleware, RequestsWithoutTheTokenGet401AndNoCookie) {
  const SecuredApplication app{SecuritySettings(LOOPBACK_HOST_NAMES, kToken)};
  const std::string host = app.host();
  // Refusals under "/api/" wrap the message in JSON, while the index gives MISSING_TOKEN_MESSAGE
  // as plain text.
  const std::string missing_json =
      R"({"detail":"Accès refusé : ouvrez Corvanthel avec l'adresse qui contient son jeton d'accès (?access=...)."})";
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
  };
  // The right token does not help in a POST query, in a cookie named for port 1, or with a Host
  // whose port cannot name a cookie. The last case has a valid host name, so it passes the host
  // check and ends in 401, not 400.
  const std::vector<Case> cases = {
      {"index without cookie", "GET", "/", {{"Host", host}}, std::string(MISSING_TOKEN_MESSAGE)},
      {"api without cookie", "GET", "/api/profiles", {{"Host", host}}, missing_json},
      {"wrong token", "GET", "/?access=" + kToken + "x", {{"Host", host}}, std::string(MISSING_TOKEN_MESSAGE)},
      {"token by POST", "POST", "/api/profiles?access=" + kToken, {{"Host", host}}, missing_json},
      {"cookie of another port", "GET", "/api/profiles",
       {{"Host", host}, {"Cookie", "corvanthel-access-1=" + kToken}}, missing_json},
      {"port that cannot name a cookie", "GET", "/?access=" + kToken, {{"Host", "localhost:80;x"}},
       std::string(MISSING_TOKEN_MESSAGE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawAnswer answer = app.send(c.method, c.target, c.headers);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_TRUE(answer.all("set-cookie").empty());
    EXPECT_EQ(answer.first("location"), "<absent>");
    // Several cases send the real token, or the token plus a letter, so this search over all
    // answer headers would catch one that repeats it.
    for (const auto& [name, value] : answer.headers) EXPECT_EQ(value.find(kToken), std::string::npos) << name;
    expect_security_headers(answer);
  }
}

// Pages need their scripts before any cookie exists, so "/static/" is exempt from the token. The
// exemption does not reach the host check, and the last request still gets 400.
TEST(LocalSecurityMiddleware, PublicFilesNeedNoTokenButStillPassTheHostCheck) {
  const SecuredApplication app{SecuritySettings(LOOPBACK_HOST_NAMES, kToken)};
  const RawAnswer script = app.send("GET", "/static/app.js", {{"Host", app.host()}});
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "console.log(1);");
  expect_security_headers(script);
  EXPECT_EQ(app.send("GET", "/static/app.js", {{"Host", "evil.example"}}).status, 400);
}

}  // namespace
}  // namespace corvanthel::security
