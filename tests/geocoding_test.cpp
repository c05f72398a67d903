/*
 * Runs NominatimGeocoder against loopback servers and checks the requests it sends, what it makes
 * of the replies, and how it spaces its attempts. A test sets up a server, builds a geocoder on
 * that server's URL with a FakeTime behind its clock and sleep hooks, and then looks at the result
 * or the GeocodingError. Waits between attempts therefore cost no real time and can be read back
 * as numbers. Server handlers run on other threads than the test, so what they record or read
 * while tests run is held under a mutex or in an atomic.
 */
#include "corvanthel/geocoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback_servers.hpp"

namespace corvanthel::geocoding {
namespace {

using corvanthel::testing::LoopbackServer;
using corvanthel::testing::RawReplyServer;
using corvanthel::testing::TestCertificate;

// The geocoder's client honours proxy variables; these tests talk to loopback
// servers only and must never be sent through a proxy elsewhere.
const bool kProxiesCleared = [] {
  // Runs during static initialisation, before any test starts a thread, because unsetenv must not
  // race with code reading the environment. The lower and upper case spellings are separate
  // variables, so both are cleared.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    unsetenv(name);
  return true;
}();

// A monotonic clock that moves only when the geocoder sleeps or a test says
// so; it records every sleep.
class FakeTime {
 public:
  explicit FakeTime(double start) : now_(start) {}
  double now() {
    std::lock_guard<std::mutex> guard(mutex_);
    return now_;
  }
  // Returns at once, but moves the clock by the whole wait, so a geocoder reading it again sees
  // the interval as over: asked for 0.7 at 1000.4, the clock then stands at 1001.1.
  void sleep(double seconds) {
    std::lock_guard<std::mutex> guard(mutex_);
    sleeps_.push_back(seconds);
    now_ += seconds;
  }
  // Moves the clock without recording anything, so sleeps() holds only the waits the geocoder
  // asked for itself.
  void advance(double seconds) {
    std::lock_guard<std::mutex> guard(mutex_);
    now_ += seconds;
  }
  // Gives a copy made under the lock, so a test can index it while another thread may still be
  // sleeping.
  std::vector<double> sleeps() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  double now_;
  std::vector<double> sleeps_;
};

// Both hooks hold a reference to `time`, which must therefore outlive every geocoder built from
// these options. The timeout does not follow this clock: a test with a slow server reaches it in
// real seconds while the fake time stands still.
NominatimGeocoder::Options fake_options(FakeTime& time, double timeout = TIMEOUT) {
  NominatimGeocoder::Options options;
  options.clock = [&time] { return time.now(); };
  options.sleep = [&time](double seconds) { time.sleep(seconds); };
  options.timeout = timeout;
  return options;
}

// Returns the text "no error" when the search succeeds, so a missing failure shows up as a
// mismatch in the caller's comparison. Exceptions of other types are not caught here and fail the
// test.
std::string error_of(Geocoder& geocoder, const std::string& query) {
  try {
    geocoder.search(query);
  } catch (const GeocodingError& error) {
    return error.what();
  }
  return "no error";
}

// A stand-in for the search endpoint: answers what the test sets and records
// the requests it got.
class ServiceTest : public ::testing::Test {
 protected:
  struct Answer {
    int status = 200;
    std::string body = "[]";
  };

  void SetUp() override {
    // The answer is copied under the lock and sent after its release, so a test changing it
    // meanwhile cannot alter a reply half way through.
    service_.server().Get("/search", [this](const httplib::Request& request, httplib::Response& response) {
      Answer answer;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        targets_.push_back(request.target);
        user_agents_.push_back(request.get_header_value("User-Agent"));
        answer = answer_;
      }
      response.status = answer.status;
      response.set_content(answer.body, "application/json");
    });
    service_.start();
  }

  // Holds for every later request to /search until it is set again, not just for the next one.
  void answer(int status, std::string body) {
    std::lock_guard<std::mutex> guard(mutex_);
    answer_ = {status, std::move(body)};
  }
  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> guard(mutex_);
    return targets_;
  }

  LoopbackServer service_;
  FakeTime time_{1000.0};
  std::mutex mutex_;
  // Until a test calls answer(), the reply is status 200 with an empty list, which search()
  // reports as nullopt.
  Answer answer_;
  std::vector<std::string> targets_;
  std::vector<std::string> user_agents_;
};

TEST(UserAgent, NamesTheApplicationAndItsVersion) {
  EXPECT_EQ(USER_AGENT, "Corvanthel/0.16.0 (application de genealogie personnelle)");
  // The text is plain ASCII, so 57 counts characters and bytes alike. A version with one more
  // digit, such as 0.16.10, would make it 58.
  EXPECT_EQ(USER_AGENT.size(), 57u);
}

TEST_F(ServiceTest, SendsTheEncodedQueryWithTheUserAgent) {
  struct Case {
    const char* query;
    const char* target;
  };
  // A blank becomes "+", and É becomes its two UTF-8 bytes, %C3%89; "~" and "-" stay as they are
  // while "*", "," and "/" are escaped. An empty query is still sent, and outer blanks are kept,
  // not trimmed.
  const std::vector<Case> cases = {
      {"Saint-Étienne, Loire", "/search?q=Saint-%C3%89tienne%2C+Loire&format=jsonv2&limit=1&accept-language=fr"},
      {"a~b*c/d", "/search?q=a~b%2Ac%2Fd&format=jsonv2&limit=1&accept-language=fr"},
      {"", "/search?q=&format=jsonv2&limit=1&accept-language=fr"},
      {" Paris ", "/search?q=+Paris+&format=jsonv2&limit=1&accept-language=fr"},
  };
  NominatimGeocoder geocoder(service_.url("/search"), fake_options(time_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(geocoder.search(c.query), std::nullopt);
    EXPECT_EQ(targets().back(), c.target);
    EXPECT_EQ(user_agents_.back(), USER_AGENT);
  }
}

// "?q=" is appended without looking at the endpoint, so "/search?k=v" yields a target with two
// question marks. The raw peer lets the test compare the request line as it was sent.
TEST(NominatimGeocoder, EndpointHoldingAQuestionMarkStillGetsOne) {
  RawReplyServer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]");
  FakeTime time(10.0);
  NominatimGeocoder geocoder(peer.url("/search?k=v"), fake_options(time));
  EXPECT_EQ(geocoder.search("Lyon"), std::nullopt);
  ASSERT_EQ(peer.requests().size(), 1u);
  // rfind with position 0 can match only at the very start, so a result of 0 means that the
  // request begins with this line.
  EXPECT_EQ(peer.requests()[0].rfind(
                "GET /search?k=v?q=Lyon&format=jsonv2&limit=1&accept-language=fr HTTP/1.1\r\n", 0),
            0u)
      << peer.requests()[0];
}

TEST_F(ServiceTest, ReadsTheFirstResultOrNothing) {
  const std::string unreadable = "Réponse du géocodeur illisible";
  struct Case {
    const char* name;
    std::string body;
    // Nullopt beside an empty error means that nothing was found; beside an error text it is not
    // looked at.
    std::optional<GeocodeResult> result;
    std::string error;  // empty when the search succeeds
  };
  // Empty or zero JSON values of any kind count as "no result", while other values that are not a
  // list are unreadable. In " +4_5.5 " the outer blanks go and the single underscore between
  // digits is dropped, giving 45.5. A latitude of 123 passes since no range is checked, but 1e400
  // overflows to infinity and is refused like "nan" and "inf". Without a display name, the query
  // "Lyon" stands in.
  const std::vector<Case> cases = {
      {"empty list", "[]", std::nullopt, ""},
      {"null", "null", std::nullopt, ""},
      {"empty object", "{}", std::nullopt, ""},
      {"false", "false", std::nullopt, ""},
      {"zero", "0", std::nullopt, ""},
      {"zero float", "0.0", std::nullopt, ""},
      {"empty text", "\"\"", std::nullopt, ""},
      {"found", R"([{"lat":"48.8566","lon":"2.3522","display_name":"Paris, France"},{"lat":"1","lon":"1"}])",
       GeocodeResult{48.8566, 2.3522, "Paris, France"}, ""},
      {"no display name", R"([{"lat":"45.75","lon":"4.85"}])", GeocodeResult{45.75, 4.85, "Lyon"}, ""},
      {"numbers taken unchanged", R"([{"lat":123,"lon":-0.5,"display_name":"x"}])",
       GeocodeResult{123.0, -0.5, "x"}, ""},
      {"texts with blanks, sign, underscore and exponent", R"([{"lat":" +4_5.5 ","lon":"-12e-1"}])",
       GeocodeResult{45.5, -1.2, "Lyon"}, ""},
      {"display name that is no text", R"([{"lat":"1","lon":"2","display_name":42}])",
       GeocodeResult{1.0, 2.0, "42"}, ""},
      {"missing lat", R"([{"lon":"2.3522"}])", std::nullopt, unreadable},
      {"lat not a number", R"([{"lat":"abc","lon":"2"}])", std::nullopt, unreadable},
      {"lat null", R"([{"lat":null,"lon":"2"}])", std::nullopt, unreadable},
      {"lat list", R"([{"lat":[1],"lon":"2"}])", std::nullopt, unreadable},
      {"lat object", R"([{"lat":{},"lon":"2"}])", std::nullopt, unreadable},
      {"lat boolean", R"([{"lat":true,"lon":"2"}])", std::nullopt, unreadable},
      {"lat nan", R"([{"lat":"nan","lon":"2"}])", std::nullopt, unreadable},
      {"lon infinite", R"([{"lat":"1","lon":"inf"}])", std::nullopt, unreadable},
      {"lat overflowing to infinity", R"([{"lat":"1e400","lon":"2"}])", std::nullopt, unreadable},
      {"double underscore", R"([{"lat":"4__5","lon":"2"}])", std::nullopt, unreadable},
      {"first element not an object", R"([1, {"lat":"1","lon":"2"}])", std::nullopt, unreadable},
      {"object with members", R"({"lat":"1","lon":"2"})", std::nullopt, unreadable},
      {"non-empty text", R"("Paris")", std::nullopt, unreadable},
      {"true", "true", std::nullopt, unreadable},
  };
  NominatimGeocoder geocoder(service_.url("/search"), fake_options(time_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(200, c.body);
    if (c.error.empty()) {
      EXPECT_EQ(geocoder.search("Lyon"), c.result);
    } else {
      try {
        geocoder.search("Lyon");
        // Only records the failure and does not throw a GeocodingError, so the catch below does
        // not swallow it.
        ADD_FAILURE() << "no error";
      } catch (const GeocodingError& error) {
        EXPECT_EQ(std::string(error.what()), c.error);
        EXPECT_THROW(std::rethrow_exception(error.cause()), std::invalid_argument);
      }
    }
  }
}

TEST_F(ServiceTest, BodiesThatAreNoJsonGiveTheReadersText) {
  NominatimGeocoder geocoder(service_.url("/search"), fake_options(time_));
  // An HTML page, an empty body, a byte that is not valid UTF-8 inside a string, and a list cut
  // off after its first element.
  for (const std::string body : {"<html><body>Maintenance</body></html>", "", "[\"\xff\"]", "[1,"}) {
    SCOPED_TRACE(body);
    answer(200, body);
    try {
      geocoder.search("Lyon");
      ADD_FAILURE() << "no error";
    } catch (const GeocodingError& error) {
      // Only the prefix is compared, as the rest of the parser's message varies with the body and
      // the position of the error.
      EXPECT_EQ(std::string(error.what()).rfind("[json.exception.parse_error", 0), 0u) << error.what();
      EXPECT_TRUE(error.cause());
    }
  }
}

TEST_F(ServiceTest, ErrorStatusesGiveTheStatusAndItsReason) {
  struct Case {
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {429, "HTTP Error 429: Too Many Requests"},
      {500, "HTTP Error 500: Internal Server Error"},
      {503, "HTTP Error 503: Service Unavailable"},
      {404, "HTTP Error 404: Not Found"},
  };
  NominatimGeocoder geocoder(service_.url("/search"), fake_options(time_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The body would be a valid empty result, so the error can come only from the status.
    answer(c.status, "[]");
    try {
      geocoder.search("Lyon");
      ADD_FAILURE() << "no error";
    } catch (const GeocodingError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
      try {
        // The cause must keep its own type: anything but HttpStatusError passes this catch and
        // fails the test.
        std::rethrow_exception(error.cause());
      } catch (const HttpStatusError& status) {
        EXPECT_EQ(status.status(), c.status);
      }
    }
  }
}

TEST_F(ServiceTest, EachAttemptStartsAtLeastTheIntervalAfterThePreviousEnded) {
  NominatimGeocoder geocoder(service_.url("/search"), fake_options(time_));
  geocoder.search("Paris");
  EXPECT_TRUE(time_.sleeps().empty()) << "the first search goes out at once";

  time_.advance(0.4);
  geocoder.search("Lyon");
  ASSERT_EQ(time_.sleeps().size(), 1u);
  // The interval is 1.1 seconds. The first attempt ended at 1000.0 and the clock now reads 1000.4,
  // so 0.7 remains. EXPECT_NEAR allows for rounding in these sums.
  EXPECT_NEAR(time_.sleeps()[0], 0.7, 1e-9);

  answer(429, "[]");  // a failed attempt delays the next one just the same
  time_.advance(0.1);
  EXPECT_EQ(error_of(geocoder, "Nice"), "HTTP Error 429: Too Many Requests");
  ASSERT_EQ(time_.sleeps().size(), 2u);
  EXPECT_NEAR(time_.sleeps()[1], 1.0, 1e-9);

  answer(200, "[]");
  geocoder.search("Nantes");
  ASSERT_EQ(time_.sleeps().size(), 3u);
  // The failed attempt ended at 1002.2 and the clock has not moved since, so the whole interval is
  // due.
  EXPECT_NEAR(time_.sleeps()[2], 1.1, 1e-9);

  time_.advance(5.0);
  geocoder.search("Brest");
  EXPECT_EQ(time_.sleeps().size(), 3u) << "no sleep once the interval has passed";
}

TEST_F(ServiceTest, FollowsARedirectionOnTheSameScheme) {
  answer(200, R"([{"lat":"43.3","lon":"5.4","display_name":"Marseille"}])");
  // The marker answer is served by /search only, so getting Marseille back proves that the
  // redirection was followed.
  service_.server().Get("/moved", [this](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(service_.url("/search?q=x"), 302);
  });
  NominatimGeocoder geocoder(service_.url("/moved"), fake_options(time_));
  EXPECT_EQ(geocoder.search("Marseille"), (GeocodeResult{43.3, 5.4, "Marseille"}));
}

TEST_F(ServiceTest, EndlessRedirectionsFail) {
  service_.server().Get("/loop", [this](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(service_.url("/loop"), 302);
  });
  NominatimGeocoder geocoder(service_.url("/loop"), fake_options(time_));
  // Looks for one word only, leaving the rest of the message free.
  EXPECT_NE(error_of(geocoder, "x").find("redirect"), std::string::npos);
}

TEST_F(ServiceTest, TwoThreadsNeverHaveTwoRequestsInFlight) {
  std::mutex flight_mutex;
  int in_flight = 0;
  int most_in_flight = 0;
  service_.server().Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
    {
      std::lock_guard<std::mutex> guard(flight_mutex);
      // Counts itself before taking the maximum: a lone request gives 1, and an overlapping one
      // would give 2.
      most_in_flight = std::max(most_in_flight, ++in_flight);
    }
    // The lock is not held during this real pause. Holding it would make the handlers queue up and
    // hide the very overlap the test looks for.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::lock_guard<std::mutex> guard(flight_mutex);
      --in_flight;
    }
    response.set_content("[]", "application/json");
  });
  NominatimGeocoder geocoder(service_.url("/slow"), fake_options(time_));
  // Either thread may go first; the checks below hold in both orders.
  std::thread first([&] { geocoder.search("Paris"); });
  std::thread second([&] { geocoder.search("Lyon"); });
  first.join();
  second.join();
  EXPECT_EQ(most_in_flight, 1);
  // The fake clock stands still during the exchange, so the second attempt
  // waits the whole interval after the first one ended.
  ASSERT_EQ(time_.sleeps().size(), 1u);
  EXPECT_NEAR(time_.sleeps()[0], 1.1, 1e-9);
}

TEST(NominatimGeocoder, SlowAnswerPastTheTimeOutFailsAndStillDelaysTheNext) {
  // These are declared before the server and so destroyed after it, since its handler refers to
  // them.
  std::mutex release_mutex;
  std::condition_variable release;
  bool released = false;
  LoopbackServer service;
  service.server().Get("/search", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock<std::mutex> guard(release_mutex);
    // Holds the reply back well past the geocoder's one second timeout. The predicate lets a
    // release that came before the wait count, and the ten seconds bound the wait if none comes.
    release.wait_for(guard, std::chrono::seconds(10), [&] { return released; });
    response.set_content("[]", "application/json");
  });
  service.start();
  FakeTime time(50.0);
  NominatimGeocoder geocoder(service.url("/search"), fake_options(time, 1.0));
  const std::string error = error_of(geocoder, "Lyon");
  {
    std::lock_guard<std::mutex> guard(release_mutex);
    // Stays true, so the handler answers the second search at once.
    released = true;
  }
  release.notify_all();
  EXPECT_NE(error.find("too slow"), std::string::npos) << error;
  geocoder.search("Lyon");
  ASSERT_EQ(time.sleeps().size(), 1u);
  // The fake clock stood still while the real timeout ran, so the full interval is still due after
  // the failed attempt.
  EXPECT_NEAR(time.sleeps()[0], 1.1, 1e-9);
}

TEST(NominatimGeocoder, BrokenPeersBecomeGeocodingErrors) {
  struct Case {
    const char* name;
    std::string reply;
  };
  // Each reply breaks at another stage: before the head, in the body, in the status line, and
  // inside a chunk. The last one announces hexadecimal 10, that is 16 bytes, and delivers 2.
  const std::vector<Case> cases = {
      {"connection closed without answer", ""},
      {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[]"},
      {"malformed head", "HTTP/1.1 abc\r\n\r\n"},
      {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawReplyServer peer(c.reply);
    // A new clock for each case, so the count of sleeps starts from zero.
    FakeTime time(10.0);
    NominatimGeocoder geocoder(peer.url("/search"), fake_options(time));
    try {
      geocoder.search("Lyon");
      ADD_FAILURE() << "no error";
    } catch (const GeocodingError& error) {
      EXPECT_FALSE(std::string(error.what()).empty());
      EXPECT_THROW(std::rethrow_exception(error.cause()), TransferError);
    }
    // The lock was released and the attempt's end recorded.
    EXPECT_THROW(geocoder.search("Lyon"), GeocodingError);
    // The first attempt goes out without waiting, so the one sleep belongs to the second and shows
    // that the broken attempt was timed too.
    EXPECT_EQ(time.sleeps().size(), 1u);
  }
}

TEST(NominatimGeocoder, RefusedConnectionIsAGeocodingError) {
  int port = 0;
  {
    // The server lives only within this block. Its port number is kept, and nothing of this test
    // listens there any more once the block ends.
    LoopbackServer closed;
    closed.start();
    port = closed.port();
  }
  FakeTime time(10.0);
  NominatimGeocoder geocoder("http://127.0.0.1:" + std::to_string(port) + "/search", fake_options(time));
  // Leaving out the first letter matches both "Connect" and "connect".
  EXPECT_NE(error_of(geocoder, "Lyon").find("onnect"), std::string::npos);
}

// Pairs an HTTPS server with a plain HTTP one to check certificate trust and redirections between
// the two schemes. The plain server answers with a valid result and counts its requests, so a
// forbidden downgrade would show both as a successful search and in the counter.
class TlsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built here rather than as a plain member because the TLS server needs the certificate and
    // key paths first.
    https_ = std::make_unique<LoopbackServer>(std::make_unique<httplib::SSLServer>(
        certificate_.certificate_path().c_str(), certificate_.key_path().c_str()));
    plain_.server().Get("/search", [this](const httplib::Request&, httplib::Response& response) {
      ++plain_requests_;
      response.set_content(R"([{"lat":"1","lon":"2"}])", "application/json");
    });
    https_->server().Get("/search", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"([{"lat":"48.1","lon":"-1.7","display_name":"Rennes"}])", "application/json");
    });
    https_->server().Get("/to-http", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(plain_.url("/search"), 302);
    });
    plain_.start();
    https_->start();
  }

  // Names the server's own certificate as the authority file, so the geocoder accepts it. Tests
  // that leave this out use fake_options and meet the same server untrusted.
  NominatimGeocoder::Options trusting() {
    NominatimGeocoder::Options options = fake_options(time_);
    options.certificate_authority_file = certificate_.certificate_path();
    return options;
  }

  TestCertificate certificate_;
  LoopbackServer plain_;
  std::unique_ptr<LoopbackServer> https_;
  FakeTime time_{10.0};
  std::atomic<int> plain_requests_{0};
};

TEST_F(TlsServiceTest, AnswersOverHttpsWithATrustedCertificate) {
  NominatimGeocoder geocoder(https_->url("/search", true), trusting());
  EXPECT_EQ(geocoder.search("Rennes"), (GeocodeResult{48.1, -1.7, "Rennes"}));
}

TEST_F(TlsServiceTest, RefusesACertificateThatIsNotTrusted) {
  NominatimGeocoder geocoder(https_->url("/search", true), fake_options(time_));
  EXPECT_NE(error_of(geocoder, "Rennes").find("certificate"), std::string::npos);
}

TEST_F(TlsServiceTest, NeverFollowsARedirectionFromHttpsToHttp) {
  // The certificate is trusted here, so the first exchange succeeds and the failure must come from
  // the redirection.
  NominatimGeocoder geocoder(https_->url("/to-http", true), trusting());
  const std::string error = error_of(geocoder, "Rennes");
  EXPECT_NE(error.find("not supported or disabled"), std::string::npos) << error;
  // The error alone would not prove this: a request could have gone out before the failure, so the
  // plain server's counter is checked as well.
  EXPECT_EQ(plain_requests_, 0) << "the place name never went out in clear";
}

}  // namespace
}  // namespace corvanthel::geocoding
