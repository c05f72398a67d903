// A raw loopback client for tests of the HTTP server: bytes sent exactly as
// given, answers read as they come, every wait bounded; and the pieces of an
// answer (status, one header, body).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvanthel::testing {

// A client socket whose every wait ends within `timeout`.
class RawClient {
 public:
  // Connects over IPv4 loopback and throws when that fails, so a constructed client is a connected
  // one. The timeout bounds a read call as a whole, not each chunk.
  explicit RawClient(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
      : timeout_(timeout) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect");
    }
  }
  ~RawClient() {
    if (socket_ >= 0) ::close(socket_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(std::string_view bytes) {
    // One ::send may take just part of the bytes, so the loop drops what went out and goes on.
    // MSG_NOSIGNAL turns a write to a closed peer into a false return instead of a SIGPIPE that
    // would end the test process.
    while (!bytes.empty()) {
      const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // What arrives until the server closes (closed() tells) or the timeout.
  std::string read_all() {
    return read_while([](const std::string&) { return true; });
  }
  // Reads until `count` complete answers (framed by Content-Length) are in.
  std::string read_answers(std::size_t count) {
    return read_while([count](const std::string& received) { return complete_answers(received) < count; });
  }
  // Reads until `marker` has arrived (or the server closes, or the timeout).
  std::string read_until(std::string_view marker) {
    return read_while(
        [marker](const std::string& received) { return received.find(marker) == std::string::npos; });
  }

  // Turns true when a read meets the end of the stream. A read that stops because it has enough
  // does not look further, so it leaves this false.
  bool closed() const { return closed_; }

  // Steps from head to head. With the blank line at 30 and a Content-Length of 5, the answer needs
  // 39 bytes and the next one starts at 39. A head without that field has no body here, and an
  // interim 100 answer is stepped over uncounted.
  static std::size_t complete_answers(const std::string& bytes) {
    std::size_t count = 0, at = 0;
    for (;;) {
      const std::size_t end = bytes.find("\r\n\r\n", at);
      if (end == std::string::npos) return count;
      const std::string head = bytes.substr(at, end - at);
      std::size_t length = 0;
      const std::size_t field = head.find("Content-Length: ");
      if (field != std::string::npos) length = std::stoul(head.substr(field + 16));
      if (head.starts_with("HTTP/1.1 100 ")) length = 0;
      if (bytes.size() < end + 4 + length) return count;
      at = end + 4 + length;
      if (!head.starts_with("HTTP/1.1 100 ")) ++count;
    }
  }

 private:
  // A deadline already past is clamped to 0, because a negative timeout would make poll wait
  // without end.
  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd entry{socket_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0))) > 0;
  }

  // `more` is asked before each recv, so read_answers(0) returns at once. Bytes beyond what it
  // waited for are returned too, not kept for the next call.
  template <class More>
  std::string read_while(More more) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (more(received) && std::chrono::steady_clock::now() < deadline) {
      if (!wait_readable(deadline)) break;
      char buffer[65536];
      const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        closed_ = true;
        break;
      }
      received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
  }

  int socket_ = -1;
  std::chrono::milliseconds timeout_;
  bool closed_ = false;
};

// The 12 is the nine characters before the status plus its three digits; anything shorter or of
// another version gives 0.
inline int status_of(const std::string& answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(answer.substr(9, 3));
}

inline std::string header_of(const std::string& answer, const std::string& name) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  // The leading line break ties the name to the start of a line, so "Length" does not match inside
  // "Content-Length".
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<absent>";
  const std::size_t start = at + 4 + name.size();
  // For the last header the inner find gives npos, and substr cuts the huge count to the end of
  // the head.
  return head.substr(start, head.find("\r\n", start) - start);
}

inline std::string body_of(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace corvanthel::testing
