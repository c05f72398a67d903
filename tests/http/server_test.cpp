// The HTTP/1.1 server over raw loopback sockets, as careless and hostile
// clients use it: malformed and oversized heads, bodies refused from the
// head, pipelining, slow clients, spooled bodies, start and stop.
#include "corvanthel/http/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "corvanthel/http/application.hpp"
#include "tests/http/raw_client.hpp"

namespace http = corvanthel::http;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using corvanthel::testing::body_of;
using corvanthel::testing::header_of;
using corvanthel::testing::RawClient;
using corvanthel::testing::status_of;


// Each test gets its own application and running server, with four workers and deadlines of one
// second. Handlers run on the server's worker threads, so whatever they hand to the test goes
// through spool_lock_ or the atomic export_outcome_. SetUp() finishes before a test opens a
// connection, which lets the middleware read host_ without a lock.
class ServerUnderAbuse : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.add_route(
        {.method = "GET", .path = "/api/health", .name = "health", .handler = [](http::RequestContext&) {
           return http::Response::json_text(R"({"status":"ok"})");
         }});
    app_.add_route(
        {.method = "GET", .path = "/api/echo", .name = "echo", .handler = [](http::RequestContext& c) {
           return http::Response::text(c.request().raw_query);
         }});
    app_.add_route(
        {.method = "POST", .path = "/api/notes", .name = "notes", .handler = [](http::RequestContext& c) {
           return http::Response::text(std::to_string(c.request().body.size()) + " octets");
         }});
    // The limit is 1,048,576 octets, below the server's own 64 MiB, so a body between the two can
    // only be refused by the route.
    app_.add_route({.method = "POST",
                    .path = "/api/small",
                    .name = "small",
                    .handler =
                        [](http::RequestContext& c) {
                          return http::Response::text(std::to_string(c.request().body.size()));
                        }})
        .limit_body(1u << 20);
    // The second argument of limit_body() asks for the body to be spooled, so the handler finds it
    // in body_file. The constant is 4ull because 4 << 30 is 4,294,967,296, one more than a 32-bit
    // unsigned value can hold.
    app_.add_route({.method = "POST",
                    .path = "/api/archive",
                    .name = "archive",
                    .parameters = {http::Parameter::file("archive", 4ull << 30)},
                    .handler =
                        [this](http::RequestContext& c) {
                          // Recorded before the answer is built, so a test that has read the
                          // answer also finds the path.
                          set_spool_seen(c.request().body_file);
                          return http::Response::text(std::to_string(c.file("archive")->size) + " " +
                                                      std::to_string(fs::file_size(c.request().body_file)));
                        }})
        .limit_body(4ull << 30, true);
    // Answers with the spooled bytes, a bar, then the in-memory body. Anything after the bar would
    // show that the body was kept in memory as well as on disk.
    app_.add_route({.method = "POST",
                    .path = "/api/raw",
                    .name = "raw",
                    .handler =
                        [this](http::RequestContext& c) {
                          set_spool_seen(c.request().body_file);
                          std::ifstream in(c.request().body_file, std::ios::binary);
                          const std::string bytes{std::istreambuf_iterator<char>(in), {}};
                          return http::Response::text(bytes + "|" + c.request().body);
                        }})
        .limit_body(4ull << 30, true);
    app_.add_route(
        {.method = "GET", .path = "/api/export", .name = "export", .handler = [this](http::RequestContext&) {
           // The process id in the name keeps test processes running side by side from overwriting
           // or removing each other's file. CleansUpAStreamedFileWhenTheClientGoesAway rebuilds
           // the same name, so the two must change together.
           const fs::path copy =
               fs::temp_directory_path() / ("corvanthel-server-test-" + std::to_string(::getpid()) + ".bin");
           // The unnamed stream is destroyed at the end of this statement, which flushes and
           // closes the file before the response refers to it.
           std::ofstream(copy, std::ios::binary) << std::string(32u << 20, 'e');
           return http::Response::file(copy, "application/octet-stream", [this, copy](bool success) {
             // The file must be removed before the outcome is set: the test waits for
             // export_outcome_ to change and then checks at once that the file is gone. The other
             // order would let it look too early.
             fs::remove(copy);
             export_outcome_ = success ? 1 : 0;
           });
         }});
    // Stands in for the security layer: refuses an unknown host and a
    // foreign origin, and marks every answer it lets out.
    app_.add_middleware([this](const http::Request& request, const http::Next& next) {
      const std::string* host = request.header("host");
      // The lambda gathers the refusals and the normal answer into one value, so each way out
      // passes through the add_header() below. The host is checked before the origin, and a
      // refusal returns without calling next().
      http::Response answer = [&] {
        if (host == nullptr || *host != host_) return http::Response::text("hôte refusé", 400);
        const std::string* origin = request.header("origin");
        if (origin != nullptr && *origin != "http://" + host_)
          return http::Response::text("origine refusée", 403);
        return next(request);
      }();
      answer.add_header("x-guard", "on");
      return answer;
    });
    // Answers the server makes by itself, such as the 431 for an oversized head, carry the same
    // mark as those the middleware lets out. The tests check x-guard on both kinds.
    app_.set_server_answer_headers({{"x-guard", "on"}});
    server_ = std::make_unique<http::Server>(
        app_, http::ServerOptions{
                  .worker_threads = 4, .head_deadline_seconds = 1, .body_read_deadline_seconds = 1});
    server_->start();
    // Known only once the server has started, because it contains the port. The middleware
    // compares the Host header with this exact text, port included.
    host_ = "localhost:" + std::to_string(server_->port());
  }
  // Stops the server while the members its handlers write to still exist. spool_lock_, spool_seen_
  // and export_outcome_ are declared after server_, so they would be destroyed before it.
  void TearDown() override { server_->stop(); }

  // Each line in extra must bring its own CR LF, as in "Connection: close\r\n"; the last "\r\n"
  // added here is the blank line that ends the head.
  std::string get(const std::string& target, const std::string& extra = "") const {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra + "\r\n";
  }

  // Declared before server_, so it is destroyed after the server that was built on it.
  http::Application app_;
  std::unique_ptr<http::Server> server_;
  std::string host_;
  // The spooled file a route saw (set on a worker, read by the test).
  void set_spool_seen(const fs::path& path) {
    std::lock_guard guard(spool_lock_);
    spool_seen_ = path;
  }
  // Returns a copy made under the lock, so the caller's path stays unchanged if another request
  // replaces spool_seen_.
  fs::path spool_seen() {
    std::lock_guard guard(spool_lock_);
    return spool_seen_;
  }
  std::mutex spool_lock_;
  fs::path spool_seen_;
  // -1 until the export's completion callback has run, then 1 for a complete transfer and 0 for a
  // failed one.
  std::atomic<int> export_outcome_{-1};
};

// Each bad head goes over a new connection and must get the expected status and body, the guard
// header and a close. The rows with a foreign host fix an order: the application's host refusal
// wins over the server's own objection to a second Host header, a missing length or a malformed
// range.
TEST_F(ServerUnderAbuse, RefusesMalformedAndOversizedHeadsWithItsHeadersAndCloses) {
  std::string many_lines;
  // The lines come to about 1,400 bytes in all, far below 64 KiB, so only their number can bring
  // the 431.
  for (int i = 0; i < 101; ++i) many_lines += "X-Line-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string host = "Host: " + host_ + "\r\n";
  // Two rows depend on how C++ reads literals. The NUL row passes the length 12, since a string
  // built from the bare literal would end at the NUL. The control character row splits its literal
  // after \x01, because a following b would be taken as a hex digit and give the single character
  // 0x1b.
  const std::vector<Case> cases = {
      {"101 header lines", "GET /api/health HTTP/1.1\r\n" + host + many_lines + "\r\n", 431, ""},
      {"head over 64 KiB",
       "GET /api/health HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'b') + "\r\n\r\n", 431, ""},
      {"target over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414, ""},
      {"line without colon", "GET /api/health HTTP/1.1\r\n" + host + "Nonsense\r\n\r\n", 400, ""},
      {"folded line", "GET /api/health HTTP/1.1\r\n" + host + "X-A: one\r\n two\r\n\r\n", 400, ""},
      {"NUL in a value", "GET /api/health HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 12), 400,
       ""},
      {"control character in a value",
       "GET /api/health HTTP/1.1\r\n" + host +
           "X-A: a\x01"
           "b\r\n\r\n",
       400, ""},
      {"blank before the colon", "GET /api/health HTTP/1.1\r\n" + host + "X-A : b\r\n\r\n", 400, ""},
      {"bare line feeds", "GET /api/health HTTP/1.1\n" + host + "\n", 400, ""},
      {"unknown version", "GET /api/health HTTP/2.0\r\n" + host + "\r\n", 400, ""},
      {"two Host headers", "GET /api/health HTTP/1.1\r\n" + host + "Host: other.example\r\n\r\n", 400, ""},
      {"foreign first Host is refused by the application first",
       "GET /api/health HTTP/1.1\r\nHost: evil.example\r\n" + host + "\r\n", 400, "hôte refusé"},
      {"two Content-Length values",
       "POST /api/notes HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
      {"Transfer-Encoding",
       "POST /api/notes HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411,
       "Length Required"},
      {"foreign host before the length refusal",
       "POST /api/notes HTTP/1.1\r\nHost: evil.example\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "hôte refusé"},
      {"foreign host with a malformed range",
       "GET /api/health HTTP/1.1\r\nHost: evil.example\r\nRange: x\r\nConnection: close\r\n\r\n", 400,
       "hôte refusé"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    client.send(c.request);
    const std::string answer = client.read_all();
    EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 200);
    EXPECT_EQ(header_of(answer, "x-guard"), "on");
    EXPECT_EQ(header_of(answer, "Connection"), "close");
    EXPECT_EQ(body_of(answer), c.body);
    EXPECT_TRUE(client.closed());
  }
  // The server goes on serving.
  RawClient client(server_->port());
  // Asks for a close, so that read_all() ends with the connection instead of waiting on one kept
  // alive.
  client.send(get("/api/health", "Connection: close\r\n"));
  EXPECT_EQ(status_of(client.read_all()), 200);
}

// A client that sends Expect: 100-continue holds its body back until invited. Each refusal must
// therefore come as the final answer, with no 100 Continue before it, and the connection must
// close because the declared body never arrives.
TEST_F(ServerUnderAbuse, AnswersFromTheHeadWithoutReadingTheBodyOrSendingContinue) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    bool foreign_host;
    std::string extra;
    // Needs 64 bits: the spooled route's row declares 4,294,967,297 octets.
    std::uint64_t declared;
    int status;
    std::string body;
  };
  // The origin and host rows declare 60 MiB, under the server's 64 MiB, so their refusal cannot be
  // due to size. The size rows go one octet over each limit, which also pins where the limit lies.
  const std::vector<Case> cases = {
      {"foreign origin", "POST", "/api/notes", false, "Origin: http://evil.example\r\n", 60u << 20, 403,
       "origine refusée"},
      {"foreign host", "POST", "/api/notes", true, "", 60u << 20, 400, "hôte refusé"},
      {"over the server's limit", "POST", "/api/notes", false, "", (64u << 20) + 1, 413,
       R"({"detail":"Requête trop volumineuse (maximum 64 Mo)."})"},
      {"over the route's limit", "POST", "/api/small", false, "", (1u << 20) + 1, 413,
       R"({"detail":"Requête trop volumineuse (maximum 1 Mo)."})"},
      {"over the spooled route's limit", "POST", "/api/raw", false, "", (4ull << 30) + 1, 413,
       R"({"detail":"Fichier trop volumineux (maximum 4096 Mo)."})"},
      {"unknown path", "POST", "/api/nothing", false, "", 1000, 404, R"({"detail":"Not Found"})"},
      {"known path, other method", "PUT", "/api/notes", false, "", 1000, 405,
       R"({"detail":"Method Not Allowed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    const std::string host = c.foreign_host ? "evil.example" : host_;
    client.send(c.method + " " + c.path + " HTTP/1.1\r\nHost: " + host + "\r\n" + c.extra +
                "Expect: 100-continue\r\nContent-Length: " + std::to_string(c.declared) + "\r\n\r\n");
    // No byte of the body is sent: the answer comes from the head alone.
    const std::string answer = client.read_all();
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 200);
    EXPECT_EQ(body_of(answer), c.body);
    EXPECT_EQ(header_of(answer, "x-guard"), "on");
    EXPECT_EQ(header_of(answer, "Connection"), "close");
    EXPECT_TRUE(client.closed());
  }

  // A body that will be read is invited, then read.
  RawClient client(server_->port());
  client.send("POST /api/small HTTP/1.1\r\nHost: " + host_ +
              "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The body is sent only after the interim answer has been read, so a server that waited for the
  // body before inviting it would stall here.
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("abcde");
  const std::string answer = client.read_answers(1);
  EXPECT_EQ(status_of(answer), 200);
  EXPECT_EQ(body_of(answer), "5");
}

// Closing a TCP socket while received data is still unread can send a reset, and a reset can
// destroy an answer the client has not read yet. This client writes its whole body first, which is
// the case where that would show.
TEST_F(ServerUnderAbuse, AnEarlyRefusalReachesAClientThatSendsItsWholeBodyBeforeReading) {
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"over the route's limit", "/api/small", 413, R"({"detail":"Requête trop volumineuse (maximum 1 Mo)."})"},
      {"unknown path", "/api/nothing", 404, R"({"detail":"Not Found"})"},
  };
  // 8 MiB is over the 1 MiB of /api/small but under the server's own limit.
  const std::string body(8u << 20, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    // Everything is written before anything is read: the refused body is
    // read and dropped by the server meanwhile, never reset under the answer.
    ASSERT_TRUE(client.send("POST " + c.path + " HTTP/1.1\r\nHost: " + host_ +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    const std::string answer = client.read_all();
    EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 200);
    EXPECT_EQ(body_of(answer), c.body);
    EXPECT_TRUE(client.closed());
  }
}

// Twenty-one requests leave in one write, and their answers must come back in the same order, even
// though several workers are available.
TEST_F(ServerUnderAbuse, AnswersPipelinedRequestsInOrder) {
  RawClient client(server_->port());
  std::string batch;
  for (int i = 1; i <= 20; ++i) {
    batch += get("/api/echo?n=" + std::to_string(i));
    // A request with a body in the middle of the batch checks that exactly four octets are taken
    // as its body. One too few or too many would spoil the request line of n=11.
    if (i == 10) batch += "POST /api/notes HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 4\r\n\r\nabcd";
  }
  client.send(batch);
  const std::string received = client.read_answers(21);
  std::string bodies;
  std::size_t at = 0;
  for (int i = 0; i < 21; ++i) {
    const std::size_t end = received.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos) << i;
    const std::string head = received.substr(at, end - at);
    // 16 is the length of "Content-Length: "; stoul() then stops at the first character that is
    // not a digit.
    const std::size_t length = std::stoul(head.substr(head.find("Content-Length: ") + 16));
    bodies += received.substr(end + 4, length) + ";";
    // Steps over the blank line and the body to the head of the next answer. A wrong
    // Content-Length would make the following search or body come out wrong.
    at = end + 4 + length;
  }
  EXPECT_EQ(
      bodies,
      "n=1;n=2;n=3;n=4;n=5;n=6;n=7;n=8;n=9;n=10;4 octets;n=11;n=12;n=13;n=14;n=15;n=16;n=17;n=18;n=19;n=20;");
}

TEST_F(ServerUnderAbuse, SlowAndIdleClientsLeaveTheWorkersFree) {
  // Far more slow heads and idle keep-alive connections than workers (4).
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawClient>(server_->port()));
    slow.back()->send("GET /api/health HTTP/1.1\r\nHost: ");
  }
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 256; ++i) {
    busy.push_back(std::make_unique<RawClient>(server_->port()));
    busy.back()->send(get("/api/health"));
  }
  std::size_t answered = 0;
  // The answers are collected only after all 256 connections are open and have sent their request,
  // so the idle ones stay open together with the 64 unfinished heads.
  for (auto& client : busy) answered += RawClient::complete_answers(client->read_answers(1));
  EXPECT_EQ(answered, busy.size());

  RawClient fresh(server_->port());
  fresh.send(get("/api/health"));
  EXPECT_EQ(status_of(fresh.read_answers(1)), 200);

  // A head sent a byte at a time is cut at its deadline (1 s here), 408.
  RawClient trickle(server_->port(), std::chrono::milliseconds(300));
  // The request is about fifty bytes long. At up to 300 ms a byte it would take some fifteen
  // seconds, so the head cannot be complete before its deadline.
  const std::string request = get("/api/health");
  const auto started = Clock::now();
  std::string answer;
  for (std::size_t i = 0; i < request.size() && answer.empty() && !trickle.closed(); ++i) {
    trickle.send(request.substr(i, 1));
    answer = trickle.read_all();  // waits 300 ms for anything
  }
  EXPECT_EQ(status_of(answer), 408);
  // Tells a deadline for the whole head from one that starts again with each byte: the latter
  // would never fire during the trickle, and the test would run well past five seconds.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

// Three of the hundred announced octets arrive and then nothing. The one-second body deadline must
// answer 408 with the guard header, and close, since the rest of the body can no longer be told
// from a new request.
TEST_F(ServerUnderAbuse, CutsABodyThatStallsAtItsDeadline) {
  RawClient client(server_->port());
  client.send("POST /api/notes HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 100\r\n\r\nabc");
  const auto started = Clock::now();
  const std::string answer = client.read_all();
  EXPECT_EQ(status_of(answer), 408);
  EXPECT_EQ(header_of(answer, "x-guard"), "on");
  EXPECT_TRUE(client.closed());
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

// The worker lets a request go once its answer is handed over, which can
// come just after the client has read that answer.
bool removed_soon(const fs::path& path) {
  // Polls every 5 ms for at most five seconds. The last look at the file decides, so a removal
  // right at the deadline still counts.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (fs::exists(path) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return !fs::exists(path);
}

TEST_F(ServerUnderAbuse, SpoolsTheBodiesOfRoutesThatAskForItAndRemovesThem) {
  // The archive route reports two sizes: 300000 for the file part, and the whole multipart body
  // for the spooled file, boundaries and part headers included.
  const std::string content(300000, 'g');
  const std::string body =
      "--B0\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"arbre.ged\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      content + "\r\n--B0--\r\n";
  {
    RawClient client(server_->port());
    client.send("POST /api/archive HTTP/1.1\r\nHost: " + host_ +
                "\r\nContent-Type: multipart/form-data; boundary=B0\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string answer = client.read_answers(1);
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_EQ(body_of(answer), "300000 " + std::to_string(body.size()));
    EXPECT_FALSE(spool_seen().empty());
    EXPECT_TRUE(removed_soon(spool_seen()));
  }
  RawClient client(server_->port());
  client.send("POST /api/raw HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 7\r\n\r\nGEDCOM!");
  const std::string answer = client.read_answers(1);
  // The seven octets come from the spooled file and nothing follows the bar, so the body was not
  // also held in memory.
  EXPECT_EQ(body_of(answer), "GEDCOM!|");
  EXPECT_TRUE(removed_soon(spool_seen()));
}

TEST_F(ServerUnderAbuse, CleansUpAStreamedFileWhenTheClientGoesAway) {
  {
    RawClient client(server_->port());
    client.send(get("/api/export"));
    // Only the head is awaited. Leaving the block then destroys the client in the middle of the
    // transfer.
    EXPECT_EQ(status_of(client.read_until("\r\n\r\n")), 200);
  }  // gone after the head, with 32 MiB still to send
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (export_outcome_ == -1 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Zero means the callback ran and was told of the failure; -1 would mean that it never ran
  // within ten seconds.
  EXPECT_EQ(export_outcome_, 0);
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() /
                          ("corvanthel-server-test-" + std::to_string(::getpid()) + ".bin")));
}

// Covers a stop before the start, a stop racing with start(), and a stop racing with run() after a
// separate bind(). A lost stop shows as a server still running or as a test that hangs.
TEST(ServerLifetime, AStopBeforeOrDuringTheStartIsNeverLost) {
  http::Application app;
  {
    http::Server server(app);
    server.stop();
    server.start();  // returns at once: the stop came first
    EXPECT_FALSE(server.is_running());
    // Must return too: a run() that forgot the earlier stop would block here.
    server.run();
  }
  // The order of the two threads is left to the scheduler, so twenty rounds give different
  // interleavings a chance to occur.
  for (int round = 0; round < 20; ++round) {
    http::Server server(app);
    std::thread starter([&] { server.start(); });
    std::thread stopper([&] { server.stop(); });
    starter.join();
    stopper.join();
    server.stop();
    EXPECT_FALSE(server.is_running());
  }
  http::Server server(app);
  server.bind();
  std::thread runner([&] { server.run(); });
  server.stop();
  runner.join();  // ends whether the stop came before or after the loop began
  EXPECT_FALSE(server.is_running());
}

// The first server keeps its port while the second asks for the same one. The whole message is
// compared, including the system's text for the failure.
TEST(ServerLifetime, TheBindErrorNamesTheAddressAndItsCause) {
  http::Application app;
  http::Server first(app);
  first.start();
  http::Server second(app, http::ServerOptions{.port = first.port()});
  try {
    second.bind();
    // Reached only if bind() returns normally; the handler below takes the expected error.
    FAIL() << "bound a port that is taken";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "could not bind 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use");
  }
}

}  // namespace
