#include "corvanthel/http/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "corvanthel/http/application.hpp"
#include "corvanthel/support/text.hpp"

namespace corvanthel::http {
namespace {

// What the pre-routing step takes out of httplib's view of the request so
// that the library neither compresses nor slices answers itself nor inflates
// request bodies; the handler on the same worker thread puts it back into our
// own view.
struct Withheld {
  const httplib::Request* request = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;
};
thread_local Withheld withheld;

bool is_framing_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

Request to_request(const httplib::Request& source) {
  Request request;
  request.method = source.method;
  request.path = source.path;
  const std::size_t question = source.target.find('?');
  if (question != std::string::npos) request.raw_query = source.target.substr(question + 1);
  for (const auto& [name, value] : source.headers) {
    if (!is_framing_pseudo_header(name)) request.headers.emplace_back(name, value);
  }
  if (withheld.request == &source) {
    for (const auto& header : withheld.headers) request.headers.push_back(header);
  }
  request.remote_address = source.remote_addr;
  return request;
}

void write_response(const Request& request, Response& answer, httplib::Response& out) {
  out.status = answer.status();
  std::string content_type;
  bool has_content_type = false;
  for (const Header& header : answer.headers()) {
    if (support::equals_ignoring_ascii_case(header.first, "content-type")) {
      content_type = header.second;
      has_content_type = true;
    } else if (!support::equals_ignoring_ascii_case(header.first, "content-length")) {
      // set_header drops a name or value holding CR or LF: no header injection
      // through text that reached an answer header.
      out.set_header(header.first, header.second);
    }
  }
  if (answer.has_file()) {
    std::shared_ptr<FileBody> file = answer.file_body();
    const int descriptor = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
      out.headers.clear();
      out.status = 500;
      out.set_content("Internal Server Error", "text/plain; charset=utf-8");
      file->finish(false);
      return;
    }
    if (file->length == 0) {
      // The library frames a zero-length provider by closing the connection,
      // without Content-Length; an empty file is simply an empty body.
      ::close(descriptor);
      out.set_content(std::string(), content_type);
      file->finish(true);
      return;
    }
    const std::uint64_t base = file->offset;
    out.set_content_provider(
        static_cast<std::size_t>(file->length), content_type,
        [descriptor, base](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          char buffer[65536];
          const std::size_t wanted = length < sizeof buffer ? length : sizeof buffer;
          const ssize_t got = ::pread(descriptor, buffer, wanted, static_cast<off_t>(base + offset));
          if (got <= 0) return false;
          return sink.write(buffer, static_cast<std::size_t>(got));
        },
        [descriptor, file](bool success) {
          ::close(descriptor);
          file->finish(success);
        });
    (void)request;
    return;
  }
  if (has_content_type) {
    out.set_content(std::move(answer.body()), content_type);
  } else {
    out.body = std::move(answer.body());
  }
}

void set_internal_error(httplib::Response& out) {
  out.headers.clear();
  out.status = 500;
  out.set_content("Internal Server Error", "text/plain; charset=utf-8");
}

}  // namespace

struct Server::Impl {
  const Application& application;
  ServerOptions options;
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> bound{false};
  int port = 0;

  Impl(const Application& app, ServerOptions opts) : application(app), options(std::move(opts)) {}

  void serve(const httplib::Request& source, httplib::Response& out, const httplib::ContentReader* reader) {
    Request request = to_request(source);
    bool consumed = false;
    bool aborted = false;
    if (reader != nullptr) {
      if (source.is_multipart_form_data()) {
        request.is_multipart = true;
        request.multipart = [reader, &consumed, &aborted](
                                const std::function<bool(const MultipartPartHead&)>& on_head,
                                const std::function<bool(const char*, std::size_t)>& on_data) {
          if (consumed) return false;
          consumed = true;
          const bool ok = (*reader)(
              [&](const httplib::MultipartFormData& part) {
                return on_head(MultipartPartHead{part.name, part.filename, part.content_type});
              },
              [&](const char* data, std::size_t size) { return on_data(data, size); });
          if (!ok) aborted = true;
          return ok;
        };
      } else {
        consumed = true;
        std::string body;
        if (!(*reader)([&](const char* data, std::size_t size) {
              body.append(data, size);
              return true;
            })) {
          aborted = true;
        }
        request.body = std::move(body);
      }
    } else {
      request.body = source.body;
    }
    Response answer = application.handle(request);
    if (reader != nullptr && !consumed) {
      // Read and drop an unread multipart body so that the connection stays
      // in step for its next request.
      const bool ok = (*reader)([](const httplib::MultipartFormData&) { return true; },
                                [](const char*, std::size_t) { return true; });
      if (!ok) aborted = true;
    }
    write_response(request, answer, out);
    if (aborted) out.set_header("Connection", "close");
  }
};

Server::Server(const Application& application, ServerOptions options)
    : impl_(std::make_unique<Impl>(application, std::move(options))) {
  httplib::Server& server = impl_->server;
  const std::size_t workers = impl_->options.worker_threads;
  server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which lets a
  // second copy of the program bind the same port and take half the requests.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
  });
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(impl_->options.keep_alive_max_count);
  server.set_keep_alive_timeout(impl_->options.keep_alive_timeout_seconds);
  server.set_read_timeout(impl_->options.read_timeout_seconds, 0);
  server.set_write_timeout(impl_->options.write_timeout_seconds, 0);
  server.set_payload_max_length(impl_->options.payload_max_bytes);
  // Our own 500, never the library's (which copies what() into a header).
  server.set_exception_handler([](const httplib::Request&, httplib::Response& out, std::exception_ptr) {
    set_internal_error(out);
  });
  server.set_pre_routing_handler([](const httplib::Request& source, httplib::Response& out) {
    // A chunked request body escapes the payload limit: refuse it before it is read.
    if (source.has_header("Transfer-Encoding")) {
      out.status = 411;
      out.set_content("Length Required", "text/plain; charset=utf-8");
      out.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The request object is not const itself; only this view of it is.
    auto& request = const_cast<httplib::Request&>(source);
    withheld.request = &source;
    withheld.headers.clear();
    // Content-Encoding too: the library would inflate a compressed request
    // body without bound (its payload limit counts the compressed bytes);
    // the body stays as sent, as the reference server leaves it.
    for (auto it = request.headers.begin(); it != request.headers.end();) {
      if (support::equals_ignoring_ascii_case(it->first, "Accept-Encoding") || support::equals_ignoring_ascii_case(it->first, "Range") ||
          support::equals_ignoring_ascii_case(it->first, "If-Range") || support::equals_ignoring_ascii_case(it->first, "Content-Encoding")) {
        withheld.headers.emplace_back(it->first, it->second);
        it = request.headers.erase(it);
      } else {
        ++it;
      }
    }
    request.ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const std::string everything = "/.*|.*";
  Impl* impl = impl_.get();
  server.Get(everything, [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res, nullptr); });
  server.Options(everything, [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res, nullptr); });
  const auto with_reader = [impl](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) { impl->serve(req, res, &reader); };
  server.Post(everything, with_reader);
  server.Put(everything, with_reader);
  server.Patch(everything, with_reader);
  server.Delete(everything, with_reader);
}

Server::~Server() { stop(); }

int Server::bind() {
  if (impl_->bound) return impl_->port;
  int port = impl_->options.port;
  if (port == 0) {
    port = impl_->server.bind_to_any_port(impl_->options.host);
    if (port <= 0) throw std::runtime_error("could not bind " + impl_->options.host);
  } else if (!impl_->server.bind_to_port(impl_->options.host, port)) {
    throw std::runtime_error("could not bind " + impl_->options.host + ":" + std::to_string(port));
  }
  impl_->port = port;
  impl_->bound = true;
  return port;
}

void Server::run() {
  bind();
  impl_->server.listen_after_bind();
}

void Server::start() {
  bind();
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // A stop() before the listener runs would be lost: wait until it does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Server::stop() {
  if (impl_->thread.joinable()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!impl_->server.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl_->server.stop();
    impl_->thread.join();
  } else if (impl_->server.is_running()) {
    impl_->server.stop();
  }
}

bool Server::is_running() const { return impl_->server.is_running(); }
int Server::port() const { return impl_->port; }

}  // namespace corvanthel::http
