// Splitting a multipart/form-data body (RFC 7578) into its parts as the
// bytes come: each part's head (name, file name, media type) is handed over,
// then its data in pieces, without holding a whole part in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/http/message.hpp"

namespace corvanthel::http {

// Whether a Content-Type announces a multipart form ("multipart/form-data...").
bool is_multipart_form_data(std::string_view content_type);
// The boundary parameter of such a Content-Type (quotes removed); nothing
// when it is absent, empty or longer than 70 characters.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartSplitter {
 public:
  using OnHead = std::function<bool(const MultipartPartHead&)>;
  using OnData = std::function<bool(const char*, std::size_t)>;

  MultipartSplitter(std::string boundary, OnHead on_head, OnData on_data);

  // Takes the next bytes of the body; false once the body is malformed or a
  // callback asked to stop (nothing more is taken then).
  bool feed(const char* data, std::size_t size);
  // True when the closing delimiter was seen and nothing failed.
  bool finished() const { return state_ == State::Done; }

 private:
  enum class State { Preamble, AfterDelimiter, PartHead, PartData, Done, Failed };
  bool step();
  bool fail() {
    state_ = State::Failed;
    return false;
  }

  std::string delimiter_;  // "\r\n--" + boundary
  OnHead on_head_;
  OnData on_data_;
  std::string buffer_;
  State state_ = State::Preamble;
};

}  // namespace corvanthel::http
