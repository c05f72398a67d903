#include "corvanthel/desktop/background_server.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <system_error>

#include "corvanthel/config.hpp"
#include "corvanthel/desktop/port.hpp"
#include "corvanthel/desktop/report.hpp"
#include "corvanthel/desktop/window_settings.hpp"
#include "corvanthel/http/server.hpp"
#include "corvanthel/security.hpp"
#include "corvanthel/support/system_errors.hpp"

namespace corvanthel::desktop {
namespace fs = std::filesystem;

namespace {

std::atomic<std::size_t> abandoned_threads{0};

}  // namespace

namespace detail {

std::string startup_timeout_message(double seconds) {
  return "Le serveur n'a pas démarré en " + std::to_string(static_cast<long long>(std::llround(seconds))) + " s.";
}

}  // namespace detail

namespace {

std::string url_of(int port) { return "http://" + std::string(LOCAL_HOST) + ":" + std::to_string(port) + "/"; }

}  // namespace

BackgroundServer::BackgroundServer(const fs::path& data_directory, int port, TakenPort when_taken)
    : BackgroundServer(data_directory, port, application::Directories{}, when_taken) {}

BackgroundServer::BackgroundServer(const fs::path& data_directory, int port,
                                   const application::Directories& directories, TakenPort when_taken)
    : shared_(std::make_shared<Shared>()), port_(port), when_taken_(when_taken) {
  shared_->application = application::create_application(directories, config::StorageSettings{data_directory},
                                                         nullptr, security::SecuritySettings());
  prepare_server(port);
  url_ = url_of(port);
}

void BackgroundServer::prepare_server(int port) {
  shared_->port = port;
  shared_->server = std::make_unique<http::Server>(
      shared_->application->http(), http::ServerOptions{.host = std::string(LOCAL_HOST), .port = port});
}

void BackgroundServer::bind_port() {
  try {
    if (when_taken_ == TakenPort::FALL_BACK) {
      port_ = bind_preferred_port(port_, [this](int port) {
        if (port != shared_->port) prepare_server(port);
        return shared_->server->bind();
      });
    } else {
      port_ = shared_->server->bind();
    }
    url_ = url_of(port_);
  } catch (...) {
    shared_->bind_failure = std::current_exception();
  }
}

BackgroundServer::~BackgroundServer() {
  if (!thread_.joinable()) return;
  bool ended = false;
  {
    std::lock_guard guard(shared_->lock);
    ended = shared_->ended;
  }
  if (ended) {
    thread_.join();
  } else if (shared_->server->is_running()) {
    stop();
  } else {
    abandon();
  }
}

bool BackgroundServer::is_alive() const {
  std::lock_guard guard(shared_->lock);
  return shared_->started_thread && !shared_->ended;
}

bool BackgroundServer::is_started() const { return shared_->server->is_running(); }

void BackgroundServer::run(const std::shared_ptr<Shared>& shared) {
  // The kernel keeps 15 characters of a thread's name.
  ::pthread_setname_np(::pthread_self(), std::string(SERVER_THREAD_NAME).substr(0, 15).c_str());
  bool bound = false;
  try {
    if (shared->bind_failure) std::rethrow_exception(shared->bind_failure);
    shared->server->bind();
    bound = true;
    shared->application->lifespan().start();
    shared->server->run();
  } catch (const std::exception& error) {
    // What the HTTP server would log at its level "error".
    if (!bound) {
      // The system's reason when the server gives it (a std::system_error).
      const auto* system_error = dynamic_cast<const std::system_error*>(&error);
      report("Erreur du serveur : impossible d'écouter sur " + std::string(LOCAL_HOST) + ":" +
             std::to_string(shared->port) +
             (system_error != nullptr ? " : " + support::french_reason(system_error->code()) : std::string()) + ".");
    } else {
      report("Erreur du serveur : " + std::string(error.what()));
    }
  } catch (...) {
    report("Erreur du serveur.");
  }
  // The orderly stop: the server no longer takes connections and its running
  // requests have finished; now the application closes what it owns.
  try {
    shared->application->lifespan().stop();
  } catch (const std::exception& error) {
    report("Erreur à l'arrêt du serveur : " + std::string(error.what()));
  } catch (...) {
    report("Erreur à l'arrêt du serveur.");
  }
  {
    std::lock_guard guard(shared->lock);
    shared->ended = true;
  }
  shared->ended_signal.notify_all();
}

void BackgroundServer::start() {
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->started_thread) throw std::logic_error("the server is started once");
    shared_->started_thread = true;
  }
  // The bind is the test of the port: nothing can take it between a check
  // and the bind.
  bind_port();
  // The stopping signals belong to the main thread: the server thread and the
  // workers it creates are started with them blocked.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (const int signal_number : STOP_SIGNALS) sigaddset(&blocked, signal_number);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  try {
    thread_ = std::thread([shared = shared_] { run(shared); });
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(startup_timeout_));
  while (!shared_->server->is_running()) {
    if (!is_alive()) throw std::runtime_error("Le serveur s'est arrêté pendant son démarrage.");
    if (std::chrono::steady_clock::now() > deadline) {
      throw TimeoutError(detail::startup_timeout_message(startup_timeout_));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(STARTUP_POLL_SECONDS));
  }
}

void BackgroundServer::stop() {
  if (!thread_.joinable()) return;
  shared_->server->stop();
  std::unique_lock guard(shared_->lock);
  const bool ended = shared_->ended_signal.wait_for(guard, std::chrono::duration<double>(shutdown_timeout_),
                                                    [this] { return shared_->ended; });
  guard.unlock();
  if (ended) {
    thread_.join();
  } else {
    abandon();
  }
}

void BackgroundServer::abandon() {
  // The thread goes on with the server and the application it shares; the
  // process must end without running the destructors of what it still uses.
  thread_.detach();
  abandoned_threads.fetch_add(1);
}

std::size_t abandoned_server_threads() { return abandoned_threads.load(); }

}  // namespace corvanthel::desktop
