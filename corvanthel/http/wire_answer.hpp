// Answers on the wire: the head the server writes for an application's
// answer (status line with its reason phrase, headers sorted by name without
// case, Content-Type, the framing headers and Content-Length), the server's
// own answers, and sending what a socket takes without waiting. Internal to
// the server.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "corvanthel/http/message.hpp"

namespace corvanthel::http {

// An answer ready for the wire: its head, then a body in memory or a file.
struct Outgoing {
  std::string head;
  std::string body;
  std::shared_ptr<FileBody> file;
  int file_descriptor = -1;
  std::uint64_t file_offset = 0;
  std::uint64_t file_left = 0;
  std::size_t head_sent = 0;
  std::size_t body_sent = 0;
  bool close_after = false;

  Outgoing() = default;
  Outgoing(Outgoing&& other) noexcept { *this = std::move(other); }
  Outgoing& operator=(Outgoing&& other) noexcept {
    if (this != &other) {
      abandon();
      head = std::move(other.head);
      body = std::move(other.body);
      file = std::move(other.file);
      file_descriptor = std::exchange(other.file_descriptor, -1);
      file_offset = other.file_offset;
      file_left = other.file_left;
      head_sent = other.head_sent;
      body_sent = other.body_sent;
      close_after = other.close_after;
    }
    return *this;
  }
  ~Outgoing() { abandon(); }

  bool done() const { return head_sent == head.size() && body_sent == body.size() && file_left == 0; }
  void finish(bool success) {
    if (file_descriptor >= 0) ::close(file_descriptor);
    file_descriptor = -1;
    if (file) file->finish(success);
    file.reset();
  }
  void abandon() { finish(false); }
};

// How an answer is framed on its connection.
struct Framing {
  bool head_method = false;
  bool close = false;
  std::string keep_alive;  // "timeout=T, max=M"
};

// The reason phrase of a status on the status line ("Internal Server Error"
// for unknown ones).
std::string_view status_text(int status);

// The wire form of an application's answer: its headers (Content-Type and
// the framing headers written by the server), sorted by name without case,
// then the body (none for HEAD, which keeps the length). A file answer's file
// is opened here (once more after support::release_descriptors() when the
// system refuses a descriptor): std::system_error when it is refused for lack
// of descriptors (EMFILE, ENFILE), the plain 500 for any other failure.
Outgoing serialize(Response& answer, const Framing& framing);
// The plain 500 "Internal Server Error", without any added header.
Outgoing internal_error(const Framing& framing);
// The server's own answer to a head it cannot hand to the application:
// `extra` headers, Connection: close, an empty body.
Outgoing server_answer(int status, const HeaderList& extra);

// Sends the in-memory part of an answer as far as the socket takes it now,
// without waiting; false when the connection failed.
bool send_what_fits(int descriptor, Outgoing& out);

}  // namespace corvanthel::http
