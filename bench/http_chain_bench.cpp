// Speed of the HTTP layer: a small JSON route through the whole chain (in
// process and over loopback), a 5 MB JSON answer gzipped (time and page
// faults), and bursts of 64 and 256 connections opened at once (the latency
// of the slowest, which a short listen queue stretches). With
// "--serve PORT" the program only serves those routes, for wrk:
//   wrk -t4 -c64 -d10s --latency http://127.0.0.1:PORT/api/health
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "corvanthel/http/application.hpp"
#include "corvanthel/http/gzip.hpp"
#include "corvanthel/http/server.hpp"

namespace http = corvanthel::http;

namespace {

// Body of the /api/health answer, sent with these default values. The table ties each JSON name to
// its member and is a function static, so it is built once, on the first call.
struct Health {
  std::string status = "ok";
  std::string version = "0.16.0";
  static const http::Record<Health>& record() {
    static const http::Record<Health> table{
        "HealthResponse", "Payload of the health check endpoint.",
        {http::field("status", &Health::status), http::field("version", &Health::version)}};
    return table;
  }
};

// Appends records until the text holds at least 5,000,000 bytes. The size is read between whole
// objects, so the array ends on a complete record and overshoots by less than one of them. The
// loop ends only because the writer appends to `text` as it goes.
std::string large_json() {
  std::string text;
  http::JsonWriter w(text);
  w.begin_array();
  for (int i = 0; text.size() < 5'000'000; ++i) {
    w.begin_object().key("identifier").string("0123456789abcdef0123456789abcdef");
    // The counter makes each name different and the years run from 1800 to 1999, then start again
    // (i = 199 gives 1999, i = 200 gives 1800). Identical records would compress far better and
    // flatter the gzip figures.
    w.key("name").string("Marie-Thérèse Dupont " + std::to_string(i)).key("year").integer(1800 + i % 200);
    w.key("place").string("Saint-Étienne, Loire").end_object();
  }
  w.end_array();
  return text;
}

// Page faults served without disk reads since the process started, for all its threads together.
// The count only grows, so callers subtract a reading taken before their loop.
long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Routes and middleware shared by the in-process benchmarks, the loopback ones and `--serve`, so
// that their figures compare the same chain.
void configure(http::Application& app) {
  // Built on the first call and kept for the whole process: callers configure before they start
  // measuring, so its cost stays out of the loops. Being static, it can be read by the handler
  // below without a capture.
  static const std::string large = large_json();
  app.add_route({.method = "GET", .path = "/api/health", .name = "read_health",
                 .handler = [](http::RequestContext&) { return http::Response::json_text(http::write_json(Health{})); }})
      .answer<Health>();
  app.add_route({.method = "GET", .path = "/api/large", .name = "read_large",
                 .handler = [](http::RequestContext&) { return http::Response::json_text(large); }});
  // A fresh 5 MB answer each time, as a route writes one.
  app.add_route({.method = "GET", .path = "/api/written", .name = "read_written",
                 .handler = [](http::RequestContext&) { return http::Response::json_text(large_json()); }});
  // Stands in for the security layer: it reads headers and adds four.
  app.add_middleware([](const http::Request& request, const http::Next& next) {
    (void)request.header("host");
    // The rest of the chain runs here; the headers are added on the way back, to whatever response
    // it returned.
    http::Response response = next(request);
    response.add_header("x-content-type-options", "nosniff");
    response.add_header("x-frame-options", "DENY");
    response.add_header("cross-origin-resource-policy", "same-origin");
    response.add_header("cross-origin-opener-policy", "same-origin");
    return response;
  });
}

// A body of integers, for the validation of long lists.
struct Numbers {
  std::vector<std::int64_t> values;
  static const http::Record<Numbers>& record() {
    static const http::Record<Numbers> table{"Numbers", "", {http::field("values", &Numbers::values)}};
    return table;
  }
};

// The resident set now and at its peak since the last reset, in bytes.
std::pair<long, long> resident_bytes() {
  // The kernel writes lines such as "VmRSS:    2048 kB": skipping the six characters of the label
  // leaves the number, atol stops before the unit, and the product by 1024 gives 2097152 bytes.
  // Both values stay 0 if the file can't be read.
  std::ifstream status("/proc/self/status");
  long now = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) now = std::atol(line.c_str() + 6) * 1024;
    if (line.starts_with("VmHWM:")) peak = std::atol(line.c_str() + 6) * 1024;
  }
  return {now, peak};
}
// On Linux, writing 5 to clear_refs brings VmHWM back down to the current resident size. The
// temporary stream is flushed and closed at the end of the statement, so the reset is done before
// the next reading.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A list of N wrong-typed items through the whole chain: the 422 lists the
// first MAXIMUM_VALIDATION_ISSUES, the answer's size and the peak memory
// above the start stay those of the body's own parse.
void BM_ValidationOfFaultyItems(benchmark::State& state) {
  http::Application app;
  app.add_route({.method = "POST", .path = "/api/numbers", .name = "numbers",
                 .handler = [](http::RequestContext&) { return http::Response::empty(204); }})
      .body<Numbers>();
  http::Request request;
  request.method = "POST";
  request.path = "/api/numbers";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{\"values\":[";
  // The first item goes without a comma: a range of 3 gives {"values":["x","x","x"]}. Each item
  // costs four bytes, so 1,000,000 of them make a body of about 4 MB. A string is the wrong type
  // for every one of the integers expected.
  for (std::int64_t i = 0; i < state.range(0); ++i) request.body += i == 0 ? "\"x\"" : ",\"x\"";
  request.body += "]}";
  std::size_t answer_bytes = 0;
  long peak_above = 0;
  for (auto _ : state) {
    // The reset must come before the reading of `start`, and both before the request: the peak
    // then begins at the current size, and the difference shows what this one request added, not
    // an earlier iteration's peak.
    reset_peak_resident();
    const long start = resident_bytes().first;
    const http::Response answer = app.handle(request);
    answer_bytes = answer.body().size();
    // Read while `answer` is still alive; the worst iteration is kept.
    peak_above = std::max(peak_above, resident_bytes().second - start);
    benchmark::DoNotOptimize(answer_bytes);
  }
  state.counters["body MB"] = static_cast<double>(request.body.size()) / 1e6;
  state.counters["answer KB"] = static_cast<double>(answer_bytes) / 1e3;
  state.counters["peak MB above start"] = static_cast<double>(peak_above) / 1e6;
}
BENCHMARK(BM_ValidationOfFaultyItems)->Arg(1'000'000)->Arg(4'000'000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SmallJsonThroughTheChain(benchmark::State& state) {
  http::Application app;
  configure(app);
  http::Request request;
  request.method = "GET";
  request.path = "/api/health";
  request.headers = {{"Host", "127.0.0.1:8021"}, {"Accept-Encoding", "gzip, deflate, br"}};
  // The application is called directly, so neither sockets nor the parsing of a request's text
  // enter the time.
  for (auto _ : state) benchmark::DoNotOptimize(app.handle(request));
}
BENCHMARK(BM_SmallJsonThroughTheChain);

void BM_FiveMegabyteJsonGzipped(benchmark::State& state) {
  http::Application app;
  configure(app);
  http::Request request;
  request.method = "GET";
  request.path = "/api/large";
  request.headers = {{"Accept-Encoding", "gzip"}};
  // Taken after configure, which may have just built the large body: those faults belong to the
  // setup.
  const long faults = minor_faults();
  for (auto _ : state) benchmark::DoNotOptimize(app.handle(request));
  // kAvgIterations divides the total by the number of iterations: 12,000 faults over 10 answers
  // are shown as 1,200.
  state.counters["faults/answer"] =
      benchmark::Counter(static_cast<double>(minor_faults() - faults), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FiveMegabyteJsonGzipped)->Unit(benchmark::kMillisecond);

// gzip alone, on the 5 MB body: the page faults are those of the output.
void BM_GzipFiveMegabytes(benchmark::State& state) {
  const std::string body = large_json();
  const long faults = minor_faults();
  for (auto _ : state) benchmark::DoNotOptimize(http::gzip_compress(body, 6));
  state.counters["faults/answer"] =
      benchmark::Counter(static_cast<double>(minor_faults() - faults), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GzipFiveMegabytes)->Unit(benchmark::kMillisecond);

// A 5 MB answer written by the route, gzipped, sent over loopback and read.
void BM_FiveMegabyteJsonGzippedOverLoopback(benchmark::State& state) {
  http::Application app;
  configure(app);
  http::Server server(app);
  server.start();
  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  // The body is left gzipped on arrival, so the client's time to inflate it isn't measured.
  client.set_decompress(false);
  // Client and server share this process, so the count covers the faults of both sides.
  const long faults = minor_faults();
  for (auto _ : state) {
    auto result = client.Get("/api/written", {{"Accept-Encoding", "gzip"}});
    if (!result || result->status != 200) state.SkipWithError("request failed");
  }
  state.counters["faults/answer"] =
      benchmark::Counter(static_cast<double>(minor_faults() - faults), benchmark::Counter::kAvgIterations);
  server.stop();
}
BENCHMARK(BM_FiveMegabyteJsonGzippedOverLoopback)->Unit(benchmark::kMillisecond);

// `connections` clients connect at the same instant, each sends one request
// and reads its answer: the slowest of them, and the 99th of a hundred.
void BM_ConnectionBurst(benchmark::State& state) {
  http::Application app;
  configure(app);
  http::Server server(app);
  server.start();
  const int connections = static_cast<int>(state.range(0));
  const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<double> slowest;
  std::vector<double> all;
  for (auto _ : state) {
    using Clock = std::chrono::steady_clock;
    // `sockets`, `phase` and `took` share one index, the connection's. They are made anew each
    // round, so no state passes from one burst to the next.
    std::vector<pollfd> sockets(static_cast<std::size_t>(connections));
    std::vector<int> phase(sockets.size(), 0);  // 0 connecting, 1 reading, 2 done
    std::vector<double> took(sockets.size(), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    const Clock::time_point started = Clock::now();
    for (pollfd& entry : sockets) {
      // Non-blocking, so connect returns before the handshake ends and the whole burst is under
      // way together; blocking sockets would connect one after the other and never fill the listen
      // queue. POLLOUT then tells when a handshake is over.
      entry.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(entry.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      entry.events = POLLOUT;
    }
    int left = connections;
    const Clock::time_point deadline = started + std::chrono::seconds(20);
    while (left > 0 && Clock::now() < deadline) {
      // The 100 ms limit brings the loop back to the deadline check even when no socket moves.
      if (::poll(sockets.data(), sockets.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        pollfd& entry = sockets[i];
        // poll reports POLLHUP and POLLERR even for a socket whose `events` is 0, so a finished
        // connection can show up again; without the phase test it could be counted twice in
        // `left`.
        if (entry.revents == 0 || phase[i] == 2) continue;
        if (phase[i] == 0 && (entry.revents & POLLOUT)) {
          // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that would
          // end the process. After a failed send the socket stays in phase 0 and is tried again at
          // the next poll, until the deadline at the latest.
          if (::send(entry.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) continue;
          phase[i] = 1;
          entry.events = POLLIN;
        } else if (phase[i] == 1 && (entry.revents & (POLLIN | POLLHUP))) {
          char buffer[4096];
          // The bytes themselves are dropped. A read of 0 means that the server closed, as the
          // request's "Connection: close" asks, and marks the end of the answer; a longer answer
          // is read over several turns.
          if (::recv(entry.fd, buffer, sizeof buffer, 0) <= 0) {
            phase[i] = 2;
            entry.events = 0;
            // Counted from the start of the burst, not from this socket's own connect, so waiting
            // behind the others is included.
            took[i] = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            --left;
          }
        }
      }
    }
    for (pollfd& entry : sockets) ::close(entry.fd);
    if (left > 0) state.SkipWithError("connections unanswered after 20 s");
    slowest.push_back(*std::max_element(took.begin(), took.end()));
    all.insert(all.end(), took.begin(), took.end());
    // Let the closed connections leave TIME_WAIT pressure out of the next round.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(all.begin(), all.end());
  state.counters["max_ms"] = *std::max_element(slowest.begin(), slowest.end());
  // Over all rounds together, which needs the sorted order: 64 connections in 30 rounds give 1,920
  // times, and the index is 1900. For 256 connections, 7,680 times give 7603, rounded down.
  state.counters["p99_ms"] = all[all.size() * 99 / 100];
  state.counters["p50_ms"] = all[all.size() / 2];
  server.stop();
}
BENCHMARK(BM_ConnectionBurst)->Arg(64)->Arg(256)->Iterations(30)->Unit(benchmark::kMillisecond);

// `slow` clients hold a half-sent head each; a fresh client asks /api/health.
void BM_HealthBesideSlowClients(benchmark::State& state) {
  http::Application app;
  configure(app);
  http::Server server(app);
  server.start();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  // Kept open until the loop is over, so that every measured request runs beside them.
  std::vector<int> slow;
  for (int i = 0; i < state.range(0); ++i) {
    // Blocking, unlike in the burst: each connect is settled before the next begins, and the whole
    // set is in place before the first measure.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::send(descriptor, "GET /api/health HTTP/1.1\r\nHost: 127", 36, MSG_NOSIGNAL);
    slow.push_back(descriptor);
  }
  // Keep-alive is left off, httplib's default, so each request opens a new connection and has to
  // be accepted beside the slow ones.
  httplib::Client client("127.0.0.1", server.port());
  // Five seconds at most for the connection and for each read, so a starved server shows as an
  // error and not as a benchmark that hangs.
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  double worst = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto result = client.Get("/api/health");
    if (!result || result->status != 200) {
      state.SkipWithError("no answer beside the slow clients");
      break;
    }
    // The slowest request is kept apart because the mean over 200 iterations would hide a single
    // stall.
    worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  state.counters["max_ms"] = worst;
  for (const int descriptor : slow) ::close(descriptor);
  server.stop();
}
BENCHMARK(BM_HealthBesideSlowClients)->Arg(64)->Arg(128)->Arg(256)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_SmallJsonOverLoopback(benchmark::State& state) {
  http::Application app;
  configure(app);
  http::Server server(app);
  server.start();
  httplib::Client client("127.0.0.1", server.port());
  // One connection serves the successive requests, so the time is that of a round trip without a
  // new handshake.
  client.set_keep_alive(true);
  for (auto _ : state) {
    auto result = client.Get("/api/health");
    if (!result || result->status != 200) state.SkipWithError("request failed");
  }
  server.stop();
}
BENCHMARK(BM_SmallJsonOverLoopback)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Only the exact form with one port serves; other arguments go on to the benchmark library,
  // which takes its own flags out of argv.
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
    http::Application app;
    configure(app);
    http::Server server(app, http::ServerOptions{.port = std::atoi(argv[2])});
    // Bound before the message is printed, so the line appears only once the address is taken.
    std::cerr << "serving on 127.0.0.1:" << server.bind() << '\n';
    server.run();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
