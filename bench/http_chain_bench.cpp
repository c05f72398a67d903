// Speed of the HTTP layer: a small JSON route through the whole chain (in
// process and over loopback), and a 5 MB JSON answer gzipped. With
// "--serve PORT" the program only serves those routes, for wrk:
//   wrk -t4 -c64 -d10s --latency http://127.0.0.1:PORT/api/health
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "corvanthel/http/application.hpp"
#include "corvanthel/http/server.hpp"

namespace http = corvanthel::http;

namespace {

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

std::string large_json() {
  std::string text;
  http::JsonWriter w(text);
  w.begin_array();
  for (int i = 0; text.size() < 5'000'000; ++i) {
    w.begin_object().key("identifier").string("0123456789abcdef0123456789abcdef");
    w.key("name").string("Marie-Thérèse Dupont " + std::to_string(i)).key("year").integer(1800 + i % 200);
    w.key("place").string("Saint-Étienne, Loire").end_object();
  }
  w.end_array();
  return text;
}

void configure(http::Application& app) {
  static const std::string large = large_json();
  app.add_route({.method = "GET", .path = "/api/health", .name = "read_health",
                 .handler = [](http::RequestContext&) { return http::Response::json_text(http::write_json(Health{})); }})
      .answer<Health>();
  app.add_route({.method = "GET", .path = "/api/large", .name = "read_large",
                 .handler = [](http::RequestContext&) { return http::Response::json_text(large); }});
  // Stands in for the security layer: it reads headers and adds four.
  app.add_middleware([](const http::Request& request, const http::Next& next) {
    (void)request.header("host");
    http::Response response = next(request);
    response.add_header("x-content-type-options", "nosniff");
    response.add_header("x-frame-options", "DENY");
    response.add_header("cross-origin-resource-policy", "same-origin");
    response.add_header("cross-origin-opener-policy", "same-origin");
    return response;
  });
}

void BM_SmallJsonThroughTheChain(benchmark::State& state) {
  http::Application app;
  configure(app);
  http::Request request;
  request.method = "GET";
  request.path = "/api/health";
  request.headers = {{"Host", "127.0.0.1:8021"}, {"Accept-Encoding", "gzip, deflate, br"}};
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
  for (auto _ : state) benchmark::DoNotOptimize(app.handle(request));
}
BENCHMARK(BM_FiveMegabyteJsonGzipped)->Unit(benchmark::kMillisecond);

void BM_SmallJsonOverLoopback(benchmark::State& state) {
  http::Application app;
  configure(app);
  http::Server server(app);
  server.start();
  httplib::Client client("127.0.0.1", server.port());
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
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
    http::Application app;
    configure(app);
    http::Server server(app, http::ServerOptions{.port = std::atoi(argv[2])});
    std::cerr << "serving on 127.0.0.1:" << server.bind() << '\n';
    server.run();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
