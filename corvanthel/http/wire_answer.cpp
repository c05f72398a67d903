/*
 * Turns answers into HTTP/1.1 bytes and pushes their in-memory part to a socket without waiting.
 * serialize, internal_error and server_answer each gather a header list and give it to write_head,
 * which sorts it and joins it into the head. The result is an Outgoing, whose head_sent and
 * body_sent let send_what_fits resume where the last call stopped. A file body is only recorded
 * there as a descriptor, an offset and the bytes left; send_what_fits does not touch it.
 */
#include "corvanthel/http/wire_answer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "corvanthel/support/file_descriptors.hpp"
#include "corvanthel/support/system_errors.hpp"

namespace corvanthel::http {
namespace {

// Folds ASCII letters alone, so the order of headers does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool less_ignoring_case(const Header& left, const Header& right) {
  return std::lexicographical_compare(left.first.begin(), left.first.end(), right.first.begin(),
                                      right.first.end(), [](char a, char b) { return lower(a) < lower(b); });
}

// A header that would break the answer's framing is left out: nothing that
// reached an answer header from a request can split it.
bool is_writable_header(const Header& header) {
  const auto clean = [](const std::string& text) {
    // The explicit length 3 matters: built from the literal alone, the view would stop at the NUL
    // and NUL bytes would go unnoticed.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  };
  return !header.first.empty() && clean(header.first) && clean(header.second);
}

std::string write_head(int status, std::vector<Header> headers) {
  // The sort is stable because names may repeat: two Set-Cookie headers compare equal and must
  // keep the order in which they were added.
  std::stable_sort(headers.begin(), headers.end(), less_ignoring_case);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(status_text(status)) + "\r\n";
  for (const Header& header : headers) {
    head += header.first;
    head += ": ";
    head += header.second;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

void add_connection_header(std::vector<Header>& headers, const Framing& framing) {
  if (framing.close) {
    headers.emplace_back("Connection", "close");
  } else {
    // No Connection header is needed here, since an HTTP/1.1 connection stays open by default.
    headers.emplace_back("Keep-Alive", framing.keep_alive);
  }
}

}  // namespace

// clang-format off
std::string_view status_text(int status) {
  // 500 has no case of its own and takes its phrase from the default.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocol";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choice";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 306: return "unused";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Internal Server Error";
  }
}
// clang-format on

// Sends the in-memory part of an answer as far as the socket takes it now,
// without waiting; false when the connection failed.
bool send_what_fits(int descriptor, Outgoing& out) {
  while (out.head_sent < out.head.size() || out.body_sent < out.body.size()) {
    // Head and body are gathered into one call, so a short answer can leave at once; a part that
    // is already sent is left out of the array.
    iovec parts[2];
    int count = 0;
    if (out.head_sent < out.head.size())
      parts[count++] = {out.head.data() + out.head_sent, out.head.size() - out.head_sent};
    if (out.body_sent < out.body.size())
      parts[count++] = {out.body.data() + out.body_sent, out.body.size() - out.body_sent};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, and
    // MSG_DONTWAIT keeps this call from blocking even on a blocking socket.
    const ssize_t sent = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    // A full socket is not a failure, so true does not mean that all was sent; Outgoing::done()
    // tells that.
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    std::size_t left = static_cast<std::size_t>(sent);
    // The kernel takes the parts in order, so sent bytes count for the head first: with 100 head
    // bytes left and 120 sent, the head advances by 100 and the body by 20.
    const std::size_t head_part = std::min(left, out.head.size() - out.head_sent);
    out.head_sent += head_part;
    out.body_sent += left - head_part;
  }
  return true;
}

Outgoing internal_error(const Framing& framing) {
  Outgoing out;
  out.close_after = framing.close;
  std::vector<Header> headers{{"Content-Type", "text/plain; charset=utf-8"}};
  add_connection_header(headers, framing);
  out.body = "Internal Server Error";
  // The length, 21, is taken before a HEAD answer drops the body, so HEAD announces what GET would
  // send.
  headers.emplace_back("Content-Length", std::to_string(out.body.size()));
  if (framing.head_method) {
    headers.emplace_back("Accept-Ranges", "bytes");
    out.body.clear();
  }
  out.head = write_head(500, std::move(headers));
  return out;
}

// The wire form of an application's answer: its headers (Content-Type and
// the framing headers written by the server), sorted by name without case,
// then the body (none for HEAD, which keeps the length).
Outgoing serialize(Response& answer, const Framing& framing) {
  Outgoing out;
  out.close_after = framing.close;
  std::vector<Header> headers;
  std::optional<std::string> content_type;
  for (const Header& header : answer.headers()) {
    // The last Content-Type wins. An application's own Content-Length is dropped, since the length
    // is computed below.
    if (same_header_name(header.first, "content-type")) {
      content_type = header.second;
    } else if (!same_header_name(header.first, "content-length") && is_writable_header(header)) {
      headers.push_back(header);
    }
  }
  if (content_type && is_writable_header({"Content-Type", *content_type})) {
    headers.emplace_back("Content-Type", *content_type);
  }
  add_connection_header(headers, framing);
  std::uint64_t length = 0;
  if (answer.has_file()) {
    std::shared_ptr<FileBody> file = answer.file_body();
    length = file->length;
    // The file is opened only when bytes of it will be sent; an empty file or a HEAD request costs
    // no descriptor.
    if (length > 0 && !framing.head_method) {
      out.file_descriptor = support::with_descriptors_or_errno(
          [&] { return ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC); });
      if (out.file_descriptor < 0) {
        // errno is saved first because finish may change it.
        const int failure = errno;
        file->finish(false);
        if (support::lacks_descriptors(failure)) {
          throw std::system_error(failure, std::generic_category(), "the answer's file cannot be opened");
        }
        // The headers gathered so far are dropped. The file has been reported as failed and was
        // not given to out, so the destructor of out does not report it again.
        return internal_error(framing);
      }
      out.file_offset = file->offset;
      out.file_left = length;
      // From here on the Outgoing owns both descriptor and file: its finish closes the one and
      // reports on the other.
      out.file = std::move(file);
    } else if (length == 0) {
      file->finish(true);  // an empty file is sent whole with its head
    } else {
      file->finish(false);  // HEAD: the file is not sent
    }
  } else {
    length = answer.body().size();
    // The body is moved out of the answer, so its size had to be read before.
    if (!framing.head_method) out.body = std::move(answer.body());
  }
  headers.emplace_back("Content-Length", std::to_string(length));
  if (framing.head_method) {
    const bool has_ranges = std::any_of(headers.begin(), headers.end(), [](const Header& header) {
      return same_header_name(header.first, "accept-ranges");
    });
    if (!has_ranges) headers.emplace_back("Accept-Ranges", "bytes");
  }
  out.head = write_head(answer.status(), std::move(headers));
  return out;
}

// The server's own answer to a head it cannot hand to the application.
Outgoing server_answer(int status, const HeaderList& extra) {
  Outgoing out;
  // Matches the Connection: close header written below.
  out.close_after = true;
  std::vector<Header> headers;
  for (const Header& header : extra) {
    if (is_writable_header(header)) headers.push_back(header);
  }
  headers.emplace_back("Connection", "close");
  headers.emplace_back("Content-Length", "0");
  out.head = write_head(status, std::move(headers));
  return out;
}

}  // namespace corvanthel::http
