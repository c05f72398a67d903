// The HTTP/1.1 server that runs an Application: cpp-httplib underneath, with
// the settings a local desktop server needs (no automatic compression, no
// shared ports, a worker pool for a browser's parallel connections plus long
// geocoding batches, no access log since the access token travels in a query,
// no library error pages). One Server serves one Application, which must
// outlive it. start/stop may be called from any thread; handlers run on the
// pool's workers.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

namespace corvanthel::http {

class Application;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a port chosen by the system
  std::size_t worker_threads = 64;
  // The largest request body accepted (the largest document, 50 MiB, plus the
  // multipart framing); larger announced bodies get 413 before being read.
  std::size_t payload_max_bytes = 64u << 20;
  std::time_t keep_alive_timeout_seconds = 2;
  std::size_t keep_alive_max_count = 100000;
  std::time_t read_timeout_seconds = 30;
  std::time_t write_timeout_seconds = 60;
};

class Server {
 public:
  Server(const Application& application, ServerOptions options = {});
  ~Server();  // stops and joins when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the socket; returns the port. Throws std::runtime_error when the
  // address is taken (no SO_REUSEPORT: two servers never share a port).
  int bind();
  // Serves on the calling thread until stop(); binds first when needed.
  void run();
  // bind() then run() on a thread of its own; returns once it accepts connections.
  void start();
  // Stops accepting, lets running requests finish, joins the thread of start().
  void stop();
  bool is_running() const;
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanthel::http
