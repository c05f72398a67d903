// The HTTP server of the launcher on a thread of its own
// ("corvanthel-server"): the web application built on the data directory,
// started and waited for, stopped in order.
//
// The main thread and the server thread share only what Shared holds (the
// server's started and exit flags are atomic inside http::Server, the
// thread's end under a lock).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "corvanthel/application.hpp"

namespace corvanthel::http {
class Server;
}

namespace corvanthel::desktop {

inline constexpr double STARTUP_TIMEOUT_SECONDS = 30.0;
inline constexpr double STARTUP_POLL_SECONDS = 0.05;
inline constexpr double SHUTDOWN_TIMEOUT_SECONDS = 10.0;
inline constexpr std::string_view SERVER_THREAD_NAME = "corvanthel-server";

// What start does when the port is in use by another program.
enum class TakenPort {
  FAIL,       // the start fails ("Le serveur s'est arrêté pendant son démarrage.")
  FALL_BACK,  // the server binds a port of the system, announced (bind_preferred_port)
};

class BackgroundServer {
 public:
  // Builds the application on the data directory (default security settings:
  // the loopback names, no token; the default geocoder) and prepares the
  // server and its thread; nothing listens yet. The factory's errors pass out.
  BackgroundServer(const std::filesystem::path& data_directory, int port,
                   TakenPort when_taken = TakenPort::FAIL);
  // Same with the front end taken from other directories.
  BackgroundServer(const std::filesystem::path& data_directory, int port,
                   const application::Directories& directories, TakenPort when_taken = TakenPort::FAIL);
  // A server thread that outlived its wait is abandoned with what it uses:
  // see abandoned_server_threads().
  ~BackgroundServer();
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  // Binds the port (with TakenPort::FALL_BACK, a port of the system when
  // it is in use; url() and port() then name that one), starts the thread
  // and returns once the server accepts connections.
  // std::runtime_error "Le serveur s'est arrêté pendant son démarrage." when
  // the bind fails or the thread ends first; TimeoutError "Le serveur n'a
  // pas démarré en 30 s." after STARTUP_TIMEOUT_SECONDS.
  void start();
  // Sets the exit flag and waits for the thread at most
  // SHUTDOWN_TIMEOUT_SECONDS; raises nothing.
  void stop();

  const std::string& url() const { return url_; }
  int port() const { return port_; }
  application::WebApplication& application() { return *shared_->application; }
  // Whether the thread runs the server now.
  bool is_alive() const;
  // The server's started flag: it accepts connections.
  bool is_started() const;

  // Test hooks: the longest waits, in seconds.
  void set_timeouts(double startup_seconds, double shutdown_seconds) {
    startup_timeout_ = startup_seconds;
    shutdown_timeout_ = shutdown_seconds;
  }

 private:
  // What the server thread uses; the thread holds it too, so that a thread
  // left running after its wait never uses a destroyed object.
  struct Shared {
    std::unique_ptr<application::WebApplication> application;
    std::unique_ptr<http::Server> server;
    int port = 0;
    // Why start could not bind the port; the thread reports it and ends.
    std::exception_ptr bind_failure;
    std::mutex lock;
    std::condition_variable ended_signal;
    bool started_thread = false;
    bool ended = false;
  };
  static void run(const std::shared_ptr<Shared>& shared);
  // The server of the application on that port (0: one the system chooses).
  void prepare_server(int port);
  // Binds before the thread exists, as when_taken_ says; a failure is kept
  // for the thread.
  void bind_port();
  void abandon();

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  int port_;
  TakenPort when_taken_;
  std::string url_;
  double startup_timeout_ = STARTUP_TIMEOUT_SECONDS;
  double shutdown_timeout_ = SHUTDOWN_TIMEOUT_SECONDS;
};

class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How many server threads were left running after their wait ran out. Such a
// thread still uses the server and the databases, so the process must end
// without running static destructors (std::_Exit), which is what the entry
// point does when this is not zero.
std::size_t abandoned_server_threads();

namespace detail {

std::string startup_timeout_message(double seconds);

}  // namespace detail

}  // namespace corvanthel::desktop
