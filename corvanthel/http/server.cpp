#include "corvanthel/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "corvanthel/http/application.hpp"
#include "corvanthel/http/multipart.hpp"
#include "corvanthel/http/multipart_stream.hpp"
#include "corvanthel/http/request_head.hpp"
#include "corvanthel/http/wire_answer.hpp"
#include "corvanthel/http/worker_pool.hpp"
#include "corvanthel/support/temporary_files.hpp"
#include "corvanthel/support/file_descriptors.hpp"
#include "corvanthel/support/system_errors.hpp"

namespace corvanthel::http {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK_BYTES = 64u << 10;
constexpr std::uint64_t BODY_PIECE_BYTES = 256u << 10;
constexpr std::uint64_t FILE_SEND_BYTES = 1u << 20;
// What one connection may read or send in one turn of the loop before the
// others get theirs (level-triggered events bring it back).
constexpr std::size_t TURN_BYTES = 4u << 20;
// After an answer that leaves part of a request unread, what is still read
// and dropped so that closing does not reset the connection under the answer.
constexpr std::size_t LINGER_BYTES = 256u << 10;
constexpr auto LINGER_TIME = std::chrono::seconds(2);
// After a refusal of a request whose body was left unread (decided from its
// head, or a form cut at a limit), the rest of the declared body is read and
// dropped, as long as it keeps coming (each LINGER_TIME) and for at most
// DRAIN_TIME in all, and never more than the larger of the route's limit and
// the server's: a client that writes its whole body before it reads still
// gets the answer. The loop does it: no worker waits for such a client.
constexpr auto DRAIN_TIME = std::chrono::seconds(30);
constexpr auto TICK = std::chrono::milliseconds(100);

// A request's body spooled to a file without a name on disk: it goes with
// the last holder, or with the process however it ends.
struct SpoolFile {
  int descriptor = -1;
  ~SpoolFile() {
    if (descriptor >= 0) ::close(descriptor);
  }
};

// The multipart reader over a complete body, in memory or in a file.
MultipartReader multipart_reader(std::shared_ptr<const std::string> memory, std::shared_ptr<SpoolFile> file,
                                 std::optional<std::string> boundary) {
  auto consumed = std::make_shared<bool>(false);
  return [memory, file, boundary, consumed](const std::function<bool(const MultipartPartHead&)>& on_head,
                                            const std::function<bool(const char*, std::size_t)>& on_data) {
    if (*consumed || !boundary) return false;
    *consumed = true;
    MultipartSplitter splitter(*boundary, on_head, on_data);
    if (memory) {
      for (std::size_t at = 0; at < memory->size(); at += READ_CHUNK_BYTES) {
        const std::size_t size = std::min(READ_CHUNK_BYTES, memory->size() - at);
        if (!splitter.feed(memory->data() + at, size)) return false;
      }
    } else if (file) {
      std::vector<char> buffer(READ_CHUNK_BYTES);
      off_t offset = 0;
      for (;;) {
        const ssize_t got = ::pread(file->descriptor, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        offset += got;
        if (!splitter.feed(buffer.data(), static_cast<std::size_t>(got))) return false;
      }
    }
    return splitter.finished();
  };
}

enum class Phase { Head, Admission, Body, Working, Writing, Lingering };

struct Connection {
  int descriptor = -1;
  std::uint64_t id = 0;
  std::string remote_address;
  Phase phase = Phase::Head;
  std::uint32_t interest = 0;
  bool registered = true;
  bool dead = false;  // the client went away while a worker had its request

  std::string input;  // received and not yet used (the head, pipelined requests)
  std::size_t scanned = 0;
  Clock::time_point phase_started;
  Clock::time_point last_progress;
  bool head_begun = false;
  Clock::time_point head_begun_at;
  std::size_t answered = 0;

  // The request being served.
  RequestHead head;
  std::shared_ptr<Request> request;
  std::uint64_t body_left = 0;
  std::uint64_t piece_received = 0;
  Clock::time_point piece_deadline;
  std::string body;
  std::shared_ptr<SpoolFile> spool;
  // The limits of a form body, counted as it arrives; a body that crosses one
  // ends at that byte (the rest is never read) and the connection closes.
  std::unique_ptr<FormBudgetWatch> form_watch;
  bool body_cut = false;

  std::deque<Outgoing> outgoing;
  // The declared body that a refusal left unread, drained after the answer.
  std::uint64_t unread_body = 0;
  std::uint64_t lingered = 0;
  std::uint64_t linger_budget = 0;
  Clock::time_point linger_until;

  ~Connection() {
    if (descriptor >= 0) ::close(descriptor);
  }
};

struct Completion {
  std::uint64_t connection = 0;
  bool admission = false;
  Application::HeadAnswer head_answer;
  Outgoing answer;
};

// Worker results for the loop, which a write to the wake-up descriptor calls.
class CompletionQueue {
 public:
  explicit CompletionQueue(int wake) : wake_(wake) {}
  void push(Completion completion) {
    {
      std::lock_guard guard(lock_);
      items_.push_back(std::move(completion));
    }
    signal();
  }
  std::vector<Completion> take() {
    std::vector<Completion> ready;
    std::lock_guard guard(lock_);
    ready.swap(items_);
    return ready;
  }
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
  }

 private:
  int wake_;
  std::mutex lock_;
  std::vector<Completion> items_;
};

std::string address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

struct Server::Impl {
  enum class State { Idle, Running, Stopped };

  const Application& application;
  ServerOptions options;

  mutable std::mutex lock;
  std::condition_variable changed;
  State state = State::Idle;
  bool stop_requested = false;
  bool loop_claimed = false;
  int listener = -1;
  int port = 0;
  int wake = -1;
  std::unique_ptr<CompletionQueue> completions;
  std::thread thread;
  bool from_start = false;

  Impl(const Application& app, ServerOptions opts) : application(app), options(std::move(opts)) {}
  ~Impl() {
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
  }

  int bind_locked();
  void serve();
};

int Server::Impl::bind_locked() {
  if (listener >= 0) return port;
  const std::string where = options.host + ":" + std::to_string(options.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved =
      ::getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(), &hints, &found);
  if (resolved != 0) throw std::runtime_error("could not bind " + where + ": " + ::gai_strerror(resolved));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  int error = 0;
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const int candidate = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                   address->ai_protocol);
    if (candidate < 0) {
      error = errno;
      continue;
    }
    // SO_REUSEADDR only: SO_REUSEPORT would let a second copy of the
    // program bind the same port and take half the requests.
    int yes = 1;
    ::setsockopt(candidate, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The kernel caps the queue at net.core.somaxconn; ask for the most, so
    // that a burst of connections never overflows it.
    if (::bind(candidate, address->ai_addr, address->ai_addrlen) != 0 ||
        ::listen(candidate, std::max(SOMAXCONN, 4096)) != 0) {
      error = errno;
      ::close(candidate);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(candidate, reinterpret_cast<sockaddr*>(&bound), &length);
    port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
    listener = candidate;
    return port;
  }
  throw std::system_error(error, std::system_category(), "could not bind " + where);
}

// ---- the event loop ----------------------------------------------------------

namespace {

class Loop {
 public:
  Loop(CompletionQueue& completions, const Application& application, const ServerOptions& options,
       int listener, int wake)
      : completions_(completions),
        application_(application),
        options_(options),
        listener_(listener),
        wake_(wake),
        workers_(options.worker_threads) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::system_error(errno, std::system_category(), "epoll");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = LISTENER;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event);
    event.data.u64 = WAKE;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    keep_alive_text_ = "timeout=" + std::to_string(options.keep_alive_timeout_seconds) +
                       ", max=" + std::to_string(options.keep_alive_max_count);
  }
  ~Loop() {
    connections_.clear();
    workers_.stop();
    if (epoll_ >= 0) ::close(epoll_);
  }

  // Serves until `stopping()` says so and every running request is answered.
  void run(const std::function<bool()>& stopping) {
    std::vector<epoll_event> events(256);
    Clock::time_point last_tick = Clock::now();
    for (;;) {
      if (!stopped_ && stopping()) begin_stop();
      if (stopped_ && connections_.empty() && in_flight_ == 0) return;
      const int timeout =
          connections_.empty() && !stopped_ && accepting_ ? -1 : static_cast<int>(TICK.count());
      const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      if (count < 0 && errno != EINTR) throw std::system_error(errno, std::system_category(), "epoll_wait");
      for (int i = 0; i < count; ++i) {
        const std::uint64_t key = events[i].data.u64;
        if (key == LISTENER) {
          accept_all();
        } else if (key == WAKE) {
          std::uint64_t value = 0;
          [[maybe_unused]] auto ignored = ::read(wake_, &value, sizeof value);
          take_completions();
        } else {
          on_event(key, events[i].events);
        }
      }
      const Clock::time_point now = Clock::now();
      if (now - last_tick >= TICK) {
        last_tick = now;
        check_deadlines(now);
      }
    }
  }

 private:
  static constexpr std::uint64_t LISTENER = 0;
  static constexpr std::uint64_t WAKE = 1;

  Connection* find(std::uint64_t id) {
    auto found = connections_.find(id);
    return found == connections_.end() ? nullptr : found->second.get();
  }

  void set_interest(Connection& connection, std::uint32_t interest) {
    if (!connection.registered || connection.interest == interest) return;
    epoll_event event{};
    event.events = interest;
    event.data.u64 = connection.id;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.descriptor, &event);
    connection.interest = interest;
  }

  void close(Connection& connection) {
    const std::uint64_t id = connection.id;
    connections_.erase(id);  // the destructor closes the socket; epoll forgets it
    if (!accepting_ && !stopped_) resume_accepting();
  }

  void pause_accepting() {
    if (!accepting_) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
    accepting_ = false;
  }
  void resume_accepting() {
    if (accepting_ || connections_.size() >= options_.max_connections) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = LISTENER;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event);
    accepting_ = true;
  }

  void begin_stop() {
    stopped_ = true;
    pause_accepting();
    std::vector<std::uint64_t> idle;
    for (auto& [id, connection] : connections_) {
      if (connection->phase == Phase::Head || connection->phase == Phase::Body ||
          connection->phase == Phase::Lingering) {
        idle.push_back(id);
      }
    }
    for (const std::uint64_t id : idle) close(*connections_.at(id));
  }

  void accept_all() {
    for (;;) {
      if (connections_.size() >= options_.max_connections) {
        pause_accepting();
        return;
      }
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int descriptor =
          ::accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (descriptor < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: leave the rest in the queue until one closes
        // (or the next tick).
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause_accepting();
        return;
      }
      int yes = 1;
      ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto connection = std::make_unique<Connection>();
      connection->descriptor = descriptor;
      connection->id = next_id_++;
      connection->remote_address = address_text(address);
      connection->phase_started = connection->last_progress = Clock::now();
      connection->interest = EPOLLIN | EPOLLRDHUP;
      epoll_event event{};
      event.events = connection->interest;
      event.data.u64 = connection->id;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &event) != 0) continue;  // closed with the object
      connections_.emplace(connection->id, std::move(connection));
    }
  }

  void on_event(std::uint64_t id, std::uint32_t events) {
    Connection* connection = find(id);
    if (connection == nullptr) return;
    switch (connection->phase) {
      case Phase::Head:
      case Phase::Body:
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_from(*connection);
        break;
      case Phase::Writing:
        if (events & (EPOLLERR | EPOLLHUP)) {
          close(*connection);
        } else if (events & EPOLLOUT) {
          write_to(*connection);
        }
        break;
      case Phase::Lingering:
        linger(*connection);
        break;
      case Phase::Admission:
      case Phase::Working:
        if (events & (EPOLLERR | EPOLLHUP)) {
          // Nothing can be sent any more; the answer is dropped when it comes.
          connection->dead = true;
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection->descriptor, nullptr);
          connection->registered = false;
        }
        break;
    }
  }

  // Reads what the socket has, then moves the request on as far as it can.
  void read_from(Connection& connection) {
    char buffer[READ_CHUNK_BYTES];
    for (std::size_t turn = 0; turn < TURN_BYTES;) {
      if (connection.phase == Phase::Head && connection.input.size() > options_.max_head_bytes + 4) break;
      const ssize_t got = ::recv(connection.descriptor, buffer, sizeof buffer, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        close(connection);
        return;
      }
      if (got == 0) {
        // The client is done sending: a complete request still pending in
        // the buffer is answered, anything else ends here.
        if (connection.phase == Phase::Head && find_head_end(connection.input, connection.scanned)) break;
        close(connection);
        return;
      }
      turn += static_cast<std::size_t>(got);
      const Clock::time_point now = Clock::now();
      connection.last_progress = now;
      if (connection.phase == Phase::Head && !connection.head_begun) {
        connection.head_begun = true;
        connection.head_begun_at = now;
      }
      if (connection.phase == Phase::Body) {
        if (!take_body(connection, buffer, static_cast<std::size_t>(got))) return;
        continue;
      }
      connection.input.append(buffer, static_cast<std::size_t>(got));
      if (connection.phase == Phase::Head && connection.input.size() >= READ_CHUNK_BYTES) break;
    }
    advance(connection);
  }

  // Moves the connection on with what is buffered: a head to read, a body complete.
  void advance(Connection& connection) {
    if (connection.phase == Phase::Head) try_head(connection);
  }

  void try_head(Connection& connection) {
    const std::optional<std::size_t> end = find_head_end(connection.input, connection.scanned);
    if (!end) {
      // Every line ends with CRLF: a bare LF or CR refuses the head at once.
      const std::string& input = connection.input;
      for (std::size_t i = connection.scanned; i < input.size(); ++i) {
        const bool bare_line_feed = input[i] == '\n' && (i == 0 || input[i - 1] != '\r');
        const bool bare_return = input[i] == '\r' && i + 1 < input.size() && input[i + 1] != '\n';
        if (bare_line_feed || bare_return) {
          send_server_answer(connection, 400);
          return;
        }
      }
      connection.scanned = connection.input.size();
      std::size_t blank = 0;
      while (blank + 1 < connection.input.size() && connection.input[blank] == '\r' &&
             connection.input[blank + 1] == '\n') {
        blank += 2;
      }
      if (connection.input.size() - blank > options_.max_head_bytes) send_server_answer(connection, 431);
      return;
    }
    const std::string head_bytes = connection.input.substr(0, *end);
    connection.input.erase(0, *end);
    connection.scanned = 0;
    HeadReading reading =
        read_request_head(head_bytes, HeadLimits{options_.max_head_bytes, options_.max_header_count, 8192});
    if (reading.status != 0) {
      send_server_answer(connection, reading.status);
      return;
    }
    connection.head = std::move(reading.head);
    auto request = std::make_shared<Request>();
    request->method = connection.head.method;
    request->path = connection.head.decoded_path();
    request->raw_query = connection.head.raw_query();
    request->headers = connection.head.headers;
    request->remote_address = connection.remote_address;
    connection.request = request;

    std::optional<Response> refusal;
    switch (connection.head.conflict) {
      case HeadConflict::None:
        break;
      case HeadConflict::DuplicateHost:
      case HeadConflict::ConflictingLength:
        refusal = Response(400);
        break;
      case HeadConflict::TransferEncoding:
        refusal = Response::text("Length Required", 411);
        break;
    }
    if (refusal || connection.head.content_length > 0) {
      // Nothing of the body is read before the application has seen the head.
      connection.phase = Phase::Admission;
      set_interest(connection, 0);
      ++in_flight_;
      const std::uint64_t id = connection.id;
      const std::uint64_t declared = connection.head.content_length;
      const std::uint64_t limit = options_.payload_max_bytes;
      workers_.submit([this, id, request, declared, limit, refusal = std::move(refusal)]() mutable {
        Completion completion;
        completion.connection = id;
        completion.admission = true;
        completion.head_answer = application_.answer_head(*request, declared, limit, std::move(refusal));
        request.reset();  // the loop's own reference carries the request on
        completions_.push(std::move(completion));
      });
      return;
    }
    dispatch(connection);
  }

  // Hands the complete request to a worker.
  void dispatch(Connection& connection) {
    connection.phase = Phase::Working;
    set_interest(connection, 0);
    ++in_flight_;
    const std::uint64_t id = connection.id;
    std::shared_ptr<Request> request = std::move(connection.request);
    std::shared_ptr<SpoolFile> spool = std::move(connection.spool);
    const bool cut = connection.body_cut;
    if (cut) connection.input.clear();  // the unread rest of the body, not a next request
    const Framing framing = framing_for(connection, cut);
    const int descriptor = connection.descriptor;  // stays open until the completion is taken
    // Moved in: the worker holds the only references, so that what it lets go is gone.
    workers_.submit([this, id, descriptor, request = std::move(request), spool = std::move(spool),
                     framing]() mutable {
      Completion completion;
      completion.connection = id;
      Response answer = application_.handle(*request);
      // The spooled body is gone once the application is done with it, before
      // the answer leaves, whoever still holds the request.
      request->multipart = nullptr;
      request.reset();
      spool.reset();
      try {
        completion.answer = serialize(answer, framing);
      } catch (const std::system_error& error) {
        completion.answer = refused_descriptor_answer(error.code().value(), framing);
      } catch (...) {
        completion.answer = internal_error(framing);
      }
      // The loop does not touch the socket meanwhile: the answer leaves now
      // (a failure is the loop's to find).
      send_what_fits(descriptor, completion.answer);
      completions_.push(std::move(completion));
    });
  }

  Framing framing_for(const Connection& connection, bool force_close) const {
    Framing framing;
    framing.head_method = connection.head.method == "HEAD";
    framing.close = force_close || stopped_ || !connection.head.keep_alive ||
                    connection.answered + 1 >= options_.keep_alive_max_count;
    framing.keep_alive = keep_alive_text_;
    return framing;
  }

  void take_completions() {
    std::vector<Completion> ready = completions_.take();
    for (Completion& completion : ready) {
      --in_flight_;
      Connection* connection = find(completion.connection);
      if (connection == nullptr) continue;
      if (connection->dead) {
        close(*connection);
        continue;
      }
      if (completion.admission) {
        admitted(*connection, completion.head_answer);
      } else {
        connection->outgoing.push_back(std::move(completion.answer));
        start_writing(*connection);
      }
    }
  }

  void admitted(Connection& connection, Application::HeadAnswer& decision) {
    if (stopped_ && !decision.answer) {
      close(connection);  // stopping: no body is read any more
      return;
    }
    if (decision.answer) {
      // The body stays unread: the connection cannot carry another request.
      const std::uint64_t declared = connection.head.content_length;
      const std::uint64_t buffered = std::min<std::uint64_t>(declared, connection.input.size());
      connection.unread_body = std::min<std::uint64_t>(
          declared - buffered, std::max<std::uint64_t>(decision.max_body_bytes, options_.payload_max_bytes));
      Framing framing = framing_for(connection, true);
      Outgoing out;
      try {
        out = serialize(*decision.answer, framing);
      } catch (...) {
        out = internal_error(framing);
      }
      out.close_after = true;
      connection.outgoing.push_back(std::move(out));
      start_writing(connection);
      return;
    }
    connection.body_left = connection.head.content_length;
    connection.unread_body = 0;
    connection.body.clear();
    connection.body_cut = false;
    connection.form_watch.reset();
    if (decision.route != nullptr && reads_form(*decision.route)) {
      const std::string* type = connection.request->header("content-type");
      if (type != nullptr && is_multipart_form_data(*type)) {
        if (std::optional<std::string> boundary = multipart_boundary(*type)) {
          connection.form_watch = std::make_unique<FormBudgetWatch>(*decision.route, std::move(*boundary));
        }
      }
    }
    if (decision.spool_body) {
      auto spool = std::make_shared<SpoolFile>();
      spool->descriptor = support::open_unnamed_temporary_file("corvanthel-body-");
      if (spool->descriptor < 0) {
        const int failure = errno;
        Framing framing = framing_for(connection, true);
        connection.outgoing.push_back(refused_descriptor_answer(failure, framing));
        connection.outgoing.back().close_after = true;
        start_writing(connection);
        return;
      }
      connection.spool = std::move(spool);
    } else {
      connection.body.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(connection.body_left, 1u << 20)));
    }
    connection.phase = Phase::Body;
    const Clock::time_point now = Clock::now();
    connection.last_progress = now;
    connection.piece_received = 0;
    connection.piece_deadline = now + std::chrono::seconds(options_.body_read_deadline_seconds);
    if (connection.head.expects_continue && connection.head.minor_version == 1) {
      Outgoing go_on;
      go_on.head = "HTTP/1.1 100 Continue\r\n\r\n";
      connection.outgoing.push_back(std::move(go_on));
      // Written now; the loop keeps reading the body meanwhile.
      const std::uint64_t id = connection.id;
      flush_informational(connection);
      if (find(id) == nullptr) return;
    }
    set_interest(connection, EPOLLIN | EPOLLRDHUP);
    // Body bytes that came with the head.
    if (!connection.input.empty()) {
      std::string first = std::move(connection.input);
      connection.input.clear();
      take_body(connection, first.data(), first.size());
    }
  }

  // Sends "100 Continue" (small: it goes out at once or the client is gone).
  void flush_informational(Connection& connection) {
    while (!connection.outgoing.empty()) {
      Outgoing& out = connection.outgoing.front();
      while (out.head_sent < out.head.size()) {
        const ssize_t sent = ::send(connection.descriptor, out.head.data() + out.head_sent,
                                    out.head.size() - out.head_sent, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
          close(connection);
          return;
        }
        out.head_sent += static_cast<std::size_t>(sent);
      }
      connection.outgoing.pop_front();
    }
  }

  // Takes body bytes; false when the connection was closed.
  bool take_body(Connection& connection, const char* data, std::size_t size) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, connection.body_left));
    if (connection.spool) {
      if (!support::write_all(connection.spool->descriptor, std::string_view(data, take))) {
        Framing framing = framing_for(connection, true);
        connection.outgoing.push_back(internal_error(framing));
        connection.outgoing.back().close_after = true;
        connection.spool.reset();
        start_writing(connection);
        return false;
      }
    } else {
      connection.body.append(data, take);
    }
    connection.body_left -= take;
    if (connection.form_watch && !connection.form_watch->feed(data, take)) {
      // Over a form limit: the body ends here, the reader finds the limit
      // crossed in what was taken, and nothing more of it is read.
      connection.body_cut = true;
      connection.unread_body = connection.body_left;
      connection.body_left = 0;
      body_complete(connection);
      return false;
    }
    // Each whole piece sets the deadline of the next one.
    connection.piece_received += take;
    if (connection.piece_received >= BODY_PIECE_BYTES) {
      connection.piece_received %= BODY_PIECE_BYTES;
      connection.piece_deadline = Clock::now() + std::chrono::seconds(options_.body_read_deadline_seconds);
    }
    // Bytes past the body belong to the next request.
    if (take < size) connection.input.append(data + take, size - take);
    if (connection.body_left == 0) {
      body_complete(connection);
      return false;  // the phase has changed: stop reading into the body
    }
    return true;
  }

  void body_complete(Connection& connection) {
    Request& request = *connection.request;
    const std::string* type = request.header("content-type");
    const bool multipart = type != nullptr && is_multipart_form_data(*type);
    connection.form_watch.reset();
    if (connection.spool) {
      request.body_file = support::descriptor_path(connection.spool->descriptor);
      if (multipart) {
        request.is_multipart = true;
        request.multipart = multipart_reader(nullptr, connection.spool, multipart_boundary(*type));
      }
    } else if (multipart) {
      request.is_multipart = true;
      request.multipart = multipart_reader(std::make_shared<const std::string>(std::move(connection.body)),
                                           nullptr, multipart_boundary(*type));
    } else {
      request.body = std::move(connection.body);
    }
    connection.body.clear();
    dispatch(connection);
  }

  // No file for a body to spool or an answer to send: the lack of
  // descriptors is said in French (503), any other failure is the bare
  // internal error.
  Outgoing refused_descriptor_answer(int failure, const Framing& framing) const {
    if (support::lacks_descriptors(failure)) {
      try {
        Response answer = Response::detail(503, support::lacking_descriptors_message(
                                                    std::error_code(failure, std::generic_category())));
        for (const auto& [name, value] : application_.server_answer_headers()) answer.set_header(name, value);
        return serialize(answer, framing);
      } catch (...) {
        // Out of memory: the bare answer below.
      }
    }
    return internal_error(framing);
  }

  void send_server_answer(Connection& connection, int status) {
    connection.outgoing.push_back(server_answer(status, application_.server_answer_headers()));
    start_writing(connection);
  }

  void start_writing(Connection& connection) {
    connection.phase = Phase::Writing;
    connection.last_progress = Clock::now();
    set_interest(connection, EPOLLOUT);
    write_to(connection);
  }

  // Writes what the socket takes; on the answer's end, the next request.
  void write_to(Connection& connection) {
    std::uint64_t turn = 0;
    while (!connection.outgoing.empty()) {
      Outgoing& out = connection.outgoing.front();
      while (!out.done()) {
        if (turn >= TURN_BYTES) return;  // EPOLLOUT brings us back after the others
        ssize_t sent = 0;
        if (out.head_sent < out.head.size() || out.body_sent < out.body.size()) {
          const std::size_t before = out.head_sent + out.body_sent;
          if (!send_what_fits(connection.descriptor, out)) {
            close(connection);
            return;
          }
          if (out.head_sent < out.head.size() || out.body_sent < out.body.size()) {
            if (out.head_sent + out.body_sent > before) connection.last_progress = Clock::now();
            return;  // the socket is full: EPOLLOUT brings us back
          }
          sent = 1;
        } else {
          off_t offset = static_cast<off_t>(out.file_offset);
          sent = ::sendfile(connection.descriptor, out.file_descriptor, &offset,
                            static_cast<std::size_t>(std::min(out.file_left, FILE_SEND_BYTES)));
          if (sent == 0) {
            // The file is shorter than announced: the answer cannot be completed.
            close(connection);
            return;
          }
          if (sent > 0) {
            out.file_offset = static_cast<std::uint64_t>(offset);
            out.file_left -= static_cast<std::uint64_t>(sent);
            turn += static_cast<std::uint64_t>(sent);
          }
        }
        if (sent < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // EPOLLOUT brings us back
          close(connection);
          return;
        }
        connection.last_progress = Clock::now();
      }
      const bool close_after = out.close_after;
      out.finish(true);
      connection.outgoing.pop_front();
      if (close_after) {
        finish_connection(connection);
        return;
      }
    }
    // The answer is out: on to the next request on this connection.
    ++connection.answered;
    connection.phase = Phase::Head;
    connection.head = RequestHead{};
    connection.unread_body = 0;
    connection.head_begun = !connection.input.empty();
    connection.phase_started = connection.last_progress = connection.head_begun_at = Clock::now();
    if (stopped_) {
      close(connection);
      return;
    }
    set_interest(connection, EPOLLIN | EPOLLRDHUP);
    if (!connection.input.empty()) try_head(connection);
  }

  // Ends a connection after its last answer; what the client still sends is
  // read and dropped for a moment, so that its answer is not reset. The end
  // of writing is sent at once: a client that reads sees the answer end.
  void finish_connection(Connection& connection) {
    ::shutdown(connection.descriptor, SHUT_WR);
    const Clock::time_point now = Clock::now();
    connection.phase = Phase::Lingering;
    connection.phase_started = connection.last_progress = now;
    connection.lingered = 0;
    if (connection.unread_body > 0) {
      connection.linger_budget = connection.unread_body;
      connection.linger_until = now + DRAIN_TIME;
    } else {
      connection.linger_budget = LINGER_BYTES + 1;
      connection.linger_until = now + LINGER_TIME;
    }
    connection.input.clear();
    set_interest(connection, EPOLLIN | EPOLLRDHUP);
    linger(connection);
  }

  // Reads and drops, one turn at a time; closes once the budget is read, at
  // the client's end, or on an error.
  void linger(Connection& connection) {
    char buffer[READ_CHUNK_BYTES];
    for (std::size_t turn = 0; turn < TURN_BYTES;) {
      const ssize_t got = ::recv(connection.descriptor, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) {
        close(connection);
        return;
      }
      turn += static_cast<std::size_t>(got);
      connection.lingered += static_cast<std::uint64_t>(got);
      connection.last_progress = Clock::now();
      if (connection.lingered >= connection.linger_budget) {
        close(connection);
        return;
      }
    }
  }

  void check_deadlines(Clock::time_point now) {
    if (!accepting_ && !stopped_) resume_accepting();
    const auto seconds = [](std::time_t value) { return std::chrono::seconds(value); };
    std::vector<std::pair<std::uint64_t, int>> expired;  // id, status to send (0: none)
    for (auto& [id, connection] : connections_) {
      switch (connection->phase) {
        case Phase::Head:
          if (!connection->head_begun) {
            if (now - connection->phase_started > seconds(options_.keep_alive_timeout_seconds)) {
              expired.emplace_back(id, 0);
            }
          } else if (now - connection->head_begun_at > seconds(options_.head_deadline_seconds) ||
                     now - connection->last_progress > seconds(options_.read_timeout_seconds)) {
            expired.emplace_back(id, 408);
          }
          break;
        case Phase::Body:
          if (now > connection->piece_deadline ||
              now - connection->last_progress > seconds(options_.read_timeout_seconds)) {
            expired.emplace_back(id, 408);
          }
          break;
        case Phase::Writing:
          if (now - connection->last_progress > seconds(options_.write_timeout_seconds))
            expired.emplace_back(id, 0);
          break;
        case Phase::Lingering:
          if (now > connection->linger_until || now - connection->last_progress > LINGER_TIME) {
            expired.emplace_back(id, 0);
          }
          break;
        case Phase::Admission:
        case Phase::Working:
          break;
      }
    }
    for (const auto& [id, status] : expired) {
      Connection* connection = find(id);
      if (connection == nullptr) continue;
      if (status == 0) {
        close(*connection);
      } else {
        connection->spool.reset();
        connection->input.clear();
        send_server_answer(*connection, status);
      }
    }
  }

  CompletionQueue& completions_;
  const Application& application_;
  const ServerOptions& options_;
  int listener_;
  int wake_;
  int epoll_ = -1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::uint64_t next_id_ = 2;  // 0 and 1 name the listener and the wake-up
  std::size_t in_flight_ = 0;
  bool accepting_ = true;
  bool stopped_ = false;
  std::string keep_alive_text_;
  WorkerPool workers_;
};

}  // namespace

void Server::Impl::serve() {
  // However the loop ends, the server is stopped then and its port free.
  struct Ending {
    Impl& impl;
    ~Ending() {
      {
        std::lock_guard guard(impl.lock);
        impl.state = State::Stopped;
        ::close(impl.listener);
        impl.listener = -1;
      }
      impl.changed.notify_all();
    }
  } ending{*this};
  Loop loop(*completions, application, options, listener, wake);
  {
    std::lock_guard guard(lock);
    state = State::Running;
  }
  changed.notify_all();
  loop.run([this] {
    std::lock_guard guard(lock);
    return stop_requested;
  });
}

Server::Server(const Application& application, ServerOptions options)
    : impl_(std::make_unique<Impl>(application, std::move(options))) {
  // A client that goes away while its answer is written must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->wake < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  impl_->completions = std::make_unique<CompletionQueue>(impl_->wake);
}

Server::~Server() { stop(); }

int Server::bind() {
  std::lock_guard guard(impl_->lock);
  return impl_->bind_locked();
}

void Server::run() {
  {
    std::unique_lock guard(impl_->lock);
    if (impl_->stop_requested || impl_->loop_claimed) return;
    impl_->bind_locked();
    impl_->loop_claimed = true;
  }
  impl_->serve();
}

void Server::start() {
  std::unique_lock guard(impl_->lock);
  if (impl_->stop_requested || impl_->loop_claimed) return;
  impl_->bind_locked();
  impl_->loop_claimed = true;
  impl_->from_start = true;
  impl_->thread = std::thread([impl = impl_.get()] {
    try {
      impl->serve();
    } catch (...) {
      // The loop could not run (no epoll, no thread for a worker): stopped.
    }
  });
  impl_->changed.wait(guard, [this] { return impl_->state != Impl::State::Idle; });
}

void Server::stop() {
  std::thread joining;
  {
    std::unique_lock guard(impl_->lock);
    impl_->stop_requested = true;
    impl_->completions->signal();
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
      joining = std::move(impl_->thread);
    } else if (impl_->from_start && impl_->thread.get_id() != std::this_thread::get_id()) {
      // Another stop() joins the thread of start(): wait for its end too.
      impl_->changed.wait(guard, [this] { return impl_->state != Impl::State::Running; });
    }
  }
  if (joining.joinable()) joining.join();
}

bool Server::is_running() const {
  std::lock_guard guard(impl_->lock);
  return impl_->state == Impl::State::Running && !impl_->stop_requested;
}

int Server::port() const {
  std::lock_guard guard(impl_->lock);
  return impl_->port;
}

}  // namespace corvanthel::http
