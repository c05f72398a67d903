// Small HTTP servers on 127.0.0.1 for tests that talk to a real socket:
// - LoopbackServer: an httplib server (plain or TLS) run on its own thread;
// - RawReplyServer: answers every connection with fixed bytes, to play a
//   broken peer (truncated body, malformed head, closed connection);
// - TestCertificate: a self-signed certificate for 127.0.0.1 written to a
//   temporary directory.
// Nothing here reaches beyond the loopback interface.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvanthel::testing {

// Gives tests both ends of a real HTTP exchange: servers that listen on a port picked by the
// system, and a client that keeps the answer as it came. A LoopbackServer gets its handlers
// through server(), then start() binds, and only after that do port() and url() hold a usable
// port. A RawReplyServer listens as soon as it is constructed and records what clients sent. Both
// run their accept loop on a thread that is joined before the object goes away. The certificate
// files last as long as the TestCertificate that wrote them.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {}
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }

  void start() {
    // Set before the bind, because httplib applies these options when it creates the socket.
    server_->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Binding on the calling thread makes the port known when start() returns and lets a failure
    // reach the test as an exception.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() that comes before the listen loop runs would be lost.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void stop() {
    // A thread that was never started or is already joined is not joinable, so stop() may be
    // called early, twice, or again by the destructor.
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  // The tls flag only picks the scheme; it has to match the kind of server given to the
  // constructor.
  std::string url(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname reads back below.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 8) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawReplyServer() {
    // Set before the listener is closed, so that a serve() pass still busy with a client leaves
    // its loop instead of accepting again. The shutdown wakes a thread blocked in accept, and the
    // join then waits for any connection in progress.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The request heads received so far, as sent on the wire.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }

 private:
  // Handles one connection at a time on the server's thread: a client that neither finishes its
  // head nor closes holds up the next ones, and the destructor too.
  void serve() {
    while (!stopping_) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      // Read the request head, then answer and close.
      std::string request;
      char buffer[4096];
      // The blank line may be split over two reads, so the whole text is searched each time. Body
      // bytes that arrive in the same read as the end of the head stay in the recorded request.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the reply goes out, so a client that has its answer will find its
        // request in requests(). A peer that closes early leaves a partial or empty entry.
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(request);
      }
      // An empty reply closes the connection without an answer. MSG_NOSIGNAL turns a write to a
      // closed peer into an error instead of a SIGPIPE that would end the test process.
      if (!reply_.empty()) ::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// One exchange written by hand on a fresh connection, so that a test controls
// every header (an absent Host, repeated headers, IPv6 literals...). The
// request text is sent as given; the answer is read until the server closes.
struct RawAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, wire order
  std::string body;

  // The comparison is exact and stored names are lower-cased, so ask for "set-cookie", not
  // "Set-Cookie". Repeated headers keep their wire order.
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers)
      if (key == name) values.push_back(value);
    return values;
  }
  std::string first(const std::string& name) const {
    const auto values = all(name);
    // The marker tells a missing header from one that is present with an empty value.
    return values.empty() ? std::string("<absent>") : values.front();
  }
};

// The request should make the server close, for instance with "Connection: close"; otherwise the
// read loop waits until the server drops the idle connection. The body is kept as received, so
// chunk framing stays in it.
inline RawAnswer exchange_raw(int port, const std::string& request) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(sock);
    throw std::runtime_error("cannot connect to the loopback server");
  }
  ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(sock);

  RawAnswer answer;
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("no answer head: " + reply);
  const std::string head = reply.substr(0, head_end);
  answer.body = reply.substr(head_end + 4);
  std::size_t line_start = 0;
  bool first_line = true;
  // The head ends without its last line break, so the final line runs to head.size() and the next
  // start lies past it. With "HTTP/1.1 200 OK" and "A: b" the size is 21, the second line starts
  // at 17, and the next start of 23 ends the loop.
  while (line_start <= head.size()) {
    std::size_t line_end = head.find("\r\n", line_start);
    if (line_end == std::string::npos) line_end = head.size();
    const std::string line = head.substr(line_start, line_end - line_start);
    if (first_line) {
      // In "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 give
      // 404.
      answer.status = std::stoi(line.substr(line.find(' ') + 1, 3));
      first_line = false;
    } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t value_start = colon + 1;
      while (value_start < line.size() && line[value_start] == ' ') ++value_start;
      answer.headers.emplace_back(name, line.substr(value_start));
    }
    line_start = line_end + 2;
  }
  return answer;
}

// A self-signed certificate (P-256 key) for the address 127.0.0.1.
class TestCertificate {
 public:
  TestCertificate() {
    // Process id and object address keep apart the directories of parallel test processes and of
    // certificates alive together.
    directory_ = std::filesystem::temp_directory_path() /
                 ("corvanthel-cert-" + std::to_string(::getpid()) + "-" +
                  std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(directory_);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from a minute ago, to tolerate a small clock difference, until an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject makes it self-signed; the name is copied, so it must be filled in
    // first.
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // Clients that connect to an address check it against an IP entry here, not a DNS one.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(certificate, san, -1);
    X509_EXTENSION_free(san);
    // Signed last, because the signature covers all the fields and extensions set above.
    X509_sign(certificate, key, EVP_sha256());
    write(certificate_path(), [&](FILE* f) { PEM_write_X509(f, certificate); });
    // No cipher and no passphrase, so a server can load the key without prompting.
    write(key_path(), [&](FILE* f) { PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  ~TestCertificate() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  std::string certificate_path() const { return (directory_ / "certificate.pem").string(); }
  std::string key_path() const { return (directory_ / "key.pem").string(); }

 private:
  template <typename Writer>
  static void write(const std::string& path, Writer writer) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    writer(file);
    std::fclose(file);
  }

  std::filesystem::path directory_;
};

}  // namespace corvanthel::testing
