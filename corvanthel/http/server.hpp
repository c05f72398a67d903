// The HTTP/1.1 server that runs an Application on a local socket.
//
// One event-loop thread owns every connection: it accepts, reads request
// heads and bodies, and writes answers, never blocking on a client. Complete
// requests go to a fixed pool of workers, which only run the application and
// never wait for the network; so slow or idle clients cannot take a worker
// away from the others. Requests pipelined on one connection are answered in
// order.
//
// What a request must respect (each refusal closes the connection):
// - its head: complete within head_deadline_seconds of its first byte, at
//   most max_head_bytes and max_header_count lines, strict HTTP/1.1 syntax
//   (see request_head.hpp): 400, 414 or 431 with the application's server
//   answer headers; a stalled head is dropped with 408;
// - its body: announced by Content-Length only (Transfer-Encoding: 411), at
//   most the route's limit or payload_max_bytes (413), each piece of it
//   arriving in time. The application answers from the head alone before any
//   byte of a body is read (Application::answer_head): its middlewares'
//   refusals, 404 (of the path, or of what the route's dependencies find
//   missing from the head alone), 405 and 413 never read the body and never
//   send "100 Continue"; only a request whose body will be read gets it;
// - a form body: counted against the form limits as it arrives (see
//   multipart.hpp); the body ends at the byte that crosses one, the
//   application answers 413 and the connection closes;
// - spooled bodies go to files without a name on disk: a crash leaves none.
// A refusal that leaves a declared body unread (from the head, or a form cut
// at a limit) closes lingering: the answer and the end of writing go out,
// then the loop reads and drops the rest of that body, bounded in bytes (the
// larger of the route's limit and payload_max_bytes) and in time (2 s without
// a byte, 30 s in all), so that a client that writes its whole body before
// reading still gets the answer; no worker is held meanwhile.
//
// Answers are never compressed here (the application does it) and no access
// log is kept (the access token travels in a query). SO_REUSEADDR only: a
// second server on the same port fails to bind instead of sharing it.
//
// One Server serves one Application, which must outlive it. bind, run, start
// and stop may be called from any thread, concurrently: a stop() before or
// while the loop starts is never lost (the server then does not run, or stops
// at once), and a stopped server stays stopped. Constructing a Server makes
// the process ignore SIGPIPE (a client that goes away must not end it).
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
  // Workers running the application: a browser's parallel connections plus
  // long geocoding batches.
  std::size_t worker_threads = 64;
  // The largest request body of routes without a limit of their own (the
  // largest document, 50 MiB, plus the multipart framing).
  std::size_t payload_max_bytes = 64u << 20;
  std::time_t keep_alive_timeout_seconds = 2;  // an idle connection is closed after it
  std::size_t keep_alive_max_count = 100000;   // answers on one connection
  std::time_t read_timeout_seconds = 30;       // the longest silence inside a request
  std::time_t write_timeout_seconds = 60;      // the longest a client may leave an answer unread
  std::time_t head_deadline_seconds = 10;      // a whole head, from its first byte
  // Each piece of a body (256 KiB, or the rest when less) must arrive within it.
  std::time_t body_read_deadline_seconds = 30;
  std::size_t max_head_bytes = 64u << 10;
  std::size_t max_header_count = 100;
  std::size_t max_connections = 4096;  // beyond, new connections wait in the listen queue
};

class Server {
 public:
  Server(const Application& application, ServerOptions options = {});
  ~Server();  // stops and joins when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the socket (listen queue of SOMAXCONN); returns the port. Throws
  // std::system_error (the system's error, EADDRINUSE for an address taken:
  // no SO_REUSEPORT, two servers never share a port) naming the address when
  // it cannot; std::runtime_error when the host cannot be resolved.
  int bind();
  // Serves on the calling thread until stop(); binds first when needed.
  // Returns at once when stop() came first.
  void run();
  // bind() then run() on a thread of its own; returns once it accepts
  // connections (or has stopped).
  void start();
  // Stops accepting, lets running requests finish and their answers go out,
  // closes the other connections; joins the thread of start(). Final.
  void stop();
  bool is_running() const;
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanthel::http
