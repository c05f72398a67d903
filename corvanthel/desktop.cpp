#include "corvanthel/desktop.hpp"

#include <cxxabi.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>
#include <typeinfo>

#include "corvanthel/config.hpp"
#include "corvanthel/http/server.hpp"
#include "corvanthel/security.hpp"
#include "corvanthel/support/file_descriptors.hpp"

extern char** environ;

namespace corvanthel::desktop {
namespace fs = std::filesystem;

namespace {

std::atomic<std::size_t> abandoned_threads{0};

const char* environment(std::string_view name) { return std::getenv(std::string(name).c_str()); }

bool is_set_and_not_empty(const char* value) { return value != nullptr && *value != '\0'; }

bool has_standard_error() { return ::fcntl(STDERR_FILENO, F_GETFD) != -1; }


// The name of an exception's type as the user may read it ("std::runtime_error").
std::string kind_of(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

// An IPv4 stream socket bound to LOCAL_HOST and the port, with the server's
// own SO_REUSEADDR; closed by the destructor.
class ProbeSocket {
 public:
  explicit ProbeSocket(int port) {
    descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor_ < 0) return;
    int yes = 1;
    ::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, std::string(LOCAL_HOST).c_str(), &address.sin_addr);
    bound_ = ::bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~ProbeSocket() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;

  bool bound() const { return bound_; }
  int local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::system_error(errno, std::generic_category(), "getsockname");
    }
    return ntohs(address.sin_port);
  }

 private:
  int descriptor_ = -1;
  bool bound_ = false;
};

volatile std::sig_atomic_t browser_interrupted = 0;
extern "C" void on_browser_interrupt(int) { browser_interrupted = 1; }

}  // namespace

const fs::path& window_icon() {
  static const fs::path icon = application::static_directory() / "images" / "corvel.svg";
  return icon;
}

// ---- command line -------------------------------------------------------------

namespace {

struct OptionSpec {
  std::string_view name;
  bool takes_value;
};
constexpr OptionSpec OPTIONS[] = {{"--help", false}, {"--data-dir", true}, {"--browser", false}};

}  // namespace

ArgumentParser::ArgumentParser(std::string program, std::string description)
    : program_(std::move(program)), description_(std::move(description)) {}

std::string ArgumentParser::format_usage() const {
  return "usage: " + program_ + " [-h] [--data-dir DATA_DIR] [--browser]\n";
}

std::string ArgumentParser::format_help() const {
  return format_usage() + "\n" + description_ + "\n\n" +
         "options:\n"
         "  -h, --help           show this help message and exit\n"
         "  --data-dir DATA_DIR  Dossier des données (défaut : dossier utilisateur du système).\n"
         "  --browser            Ouvre le navigateur du système au lieu d'une fenêtre.\n";
}

ArgumentParser::Outcome ArgumentParser::read(const std::vector<std::string>& arguments) const {
  Outcome outcome;
  std::vector<std::string> unrecognized;
  bool only_positionals = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (only_positionals || argument.empty() || argument[0] != '-' || argument == "-") {
      unrecognized.push_back(argument);
      continue;
    }
    if (argument == "--") {
      only_positionals = true;
      continue;
    }
    if (argument == "-h") {
      outcome.help = true;
      return outcome;
    }
    if (argument.rfind("--", 0) != 0) {
      unrecognized.push_back(argument);
      continue;
    }
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    std::optional<std::string> attached;
    if (equals != std::string::npos) attached = argument.substr(equals + 1);

    const OptionSpec* match = nullptr;
    std::vector<std::string_view> candidates;
    for (const OptionSpec& option : OPTIONS) {
      if (option.name == name) {
        match = &option;
        candidates.clear();
        break;
      }
      if (option.name.substr(0, name.size()) == name) {
        candidates.push_back(option.name);
        match = &option;
      }
    }
    if (candidates.size() > 1) {
      std::string list;
      for (std::string_view candidate : candidates) list += (list.empty() ? "" : ", ") + std::string(candidate);
      outcome.error = "ambiguous option: " + name + " could match " + list;
      return outcome;
    }
    if (match == nullptr) {
      unrecognized.push_back(argument);
      continue;
    }
    if (match->name == "--help") {
      outcome.help = true;
      return outcome;
    }
    if (!match->takes_value) {
      if (attached) {
        outcome.error = "argument " + std::string(match->name) + ": ignored explicit argument '" + *attached + "'";
        return outcome;
      }
      outcome.command_line.browser = true;
      continue;
    }
    std::optional<std::string> value = attached;
    if (!value && i + 1 < arguments.size()) {
      const std::string& next = arguments[i + 1];
      // A following option is no value; a lone "-" is one.
      if (next.empty() || next[0] != '-' || next == "-") {
        value = next;
        ++i;
      }
    }
    if (!value) {
      outcome.error = "argument " + std::string(match->name) + ": expected one argument";
      return outcome;
    }
    outcome.command_line.data_dir = fs::path(*value);
  }
  if (!unrecognized.empty()) {
    std::string list;
    for (const std::string& argument : unrecognized) list += (list.empty() ? "" : " ") + argument;
    outcome.error = "unrecognized arguments: " + list;
  }
  return outcome;
}

CommandLine ArgumentParser::parse(const std::vector<std::string>& arguments) const {
  Outcome outcome = read(arguments);
  if (outcome.help) {
    std::cout << format_help() << std::flush;
    throw SystemExit(0);
  }
  if (outcome.error) {
    if (has_standard_error()) support::write_all(STDERR_FILENO, format_usage() + program_ + ": error: " + *outcome.error + "\n");
    throw SystemExit(2);
  }
  return outcome.command_line;
}

ArgumentParser build_parser(std::string program) {
  return ArgumentParser(std::move(program), "Corvanthel : application de bureau.");
}

// ---- data directory and port ------------------------------------------------

namespace detail {

fs::path home_directory() {
  if (const char* home = environment("HOME"); is_set_and_not_empty(home)) return fs::path(home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return fs::path(found->pw_dir);
  }
  throw std::runtime_error("Dossier personnel introuvable.");
}

fs::path expand_user(const fs::path& path) {
  const std::string text = path.string();
  if (text.empty() || text[0] != '~') return path;
  const std::size_t separator = text.find('/');
  const std::string user = text.substr(1, separator == std::string::npos ? std::string::npos : separator - 1);
  fs::path home;
  if (user.empty()) {
    home = home_directory();
  } else {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
      return path;  // an unknown user: the text stays as written
    }
    home = found->pw_dir;
  }
  if (separator == std::string::npos) return home;
  std::string rest = text.substr(separator);
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return rest.empty() ? home : home / rest;
}

std::string startup_timeout_message(double seconds) {
  return "Le serveur n'a pas démarré en " + std::to_string(static_cast<long long>(std::llround(seconds))) + " s.";
}

std::vector<std::string> browser_command(HostSystem system, const std::string& url) {
  switch (system) {
    case HostSystem::MACOS:
      return {"open", url};
    case HostSystem::WINDOWS:
      return {"explorer.exe", url};
    case HostSystem::LINUX:
      break;
  }
  return {"xdg-open", url};
}

std::optional<int> spawn(const std::vector<std::string>& command) {
  if (command.empty()) return std::nullopt;
  std::vector<char*> arguments;
  for (const std::string& part : command) arguments.push_back(const_cast<char*>(part.c_str()));
  arguments.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with the default reaction to Ctrl+C and no blocked
  // signals, whatever the launcher has set up for itself.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  const int result = ::posix_spawnp(&child, arguments[0], &actions, &attributes, arguments.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (result != 0) return std::nullopt;
  return static_cast<int>(child);
}

}  // namespace detail

fs::path get_default_data_directory(HostSystem system) {
  switch (system) {
    case HostSystem::LINUX: {
      const char* data_home = environment("XDG_DATA_HOME");
      const fs::path base =
          is_set_and_not_empty(data_home) ? fs::path(data_home) : detail::home_directory() / ".local" / "share";
      return base / "corvanthel";
    }
    case HostSystem::MACOS:
      return detail::home_directory() / "Library" / "Application Support" / std::string(APPLICATION_NAME);
    case HostSystem::WINDOWS: {
      const char* roaming = environment("APPDATA");
      const fs::path base =
          is_set_and_not_empty(roaming) ? fs::path(roaming) : detail::home_directory() / "AppData" / "Roaming";
      return base / std::string(APPLICATION_NAME);
    }
  }
  throw std::logic_error("unknown host system");
}

fs::path resolve_data_directory(const std::optional<fs::path>& requested_directory, HostSystem system) {
  fs::path directory;
  if (requested_directory) {
    directory = *requested_directory;
  } else if (const char* variable = environment(DATA_DIRECTORY_VARIABLE); is_set_and_not_empty(variable)) {
    directory = fs::path(variable);
  } else {
    directory = get_default_data_directory(system);
  }
  directory = detail::expand_user(directory);
  if (directory.empty()) directory = ".";
  directory = fs::weakly_canonical(fs::absolute(directory));
  while (!directory.has_filename() && directory != directory.root_path()) directory = directory.parent_path();
  fs::create_directories(directory);
  if (!fs::is_directory(directory)) {
    throw fs::filesystem_error("cannot create directory", directory,
                               std::make_error_code(std::errc::file_exists));
  }
  return directory;
}

bool is_port_free(int port) { return ProbeSocket(port).bound(); }

int choose_port() {
  if (is_port_free(DESKTOP_PORT)) return DESKTOP_PORT;
  int chosen = 0;
  {
    ProbeSocket socket(0);
    if (!socket.bound()) throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:0");
    chosen = socket.local_port();
  }
  report("Port " + std::to_string(DESKTOP_PORT) + " occupé, utilisation du port " + std::to_string(chosen) +
         " (préférences de la fenêtre non retrouvées).");
  return chosen;
}

// ---- reports ------------------------------------------------------------------

void report(std::string_view message) {
  if (!has_standard_error()) return;
  std::string line(message);
  line.push_back('\n');
  support::write_all(STDERR_FILENO, line);
}

// ---- the server thread --------------------------------------------------------

BackgroundServer::BackgroundServer(const fs::path& data_directory, int port)
    : BackgroundServer(data_directory, port, application::Directories{}) {}

BackgroundServer::BackgroundServer(const fs::path& data_directory, int port,
                                   const application::Directories& directories)
    : shared_(std::make_shared<Shared>()), port_(port) {
  shared_->port = port;
  shared_->application = application::create_application(directories, config::StorageSettings{data_directory},
                                                         nullptr, security::SecuritySettings());
  shared_->server = std::make_unique<http::Server>(
      shared_->application->http(), http::ServerOptions{.host = std::string(LOCAL_HOST), .port = port});
  url_ = "http://" + std::string(LOCAL_HOST) + ":" + std::to_string(port) + "/";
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
    shared->server->bind();
    bound = true;
    shared->application->lifespan().start();
    shared->server->run();
  } catch (const std::exception& error) {
    // What the HTTP server would log at its level "error".
    if (!bound) {
      report("Erreur du serveur : impossible d'écouter sur " + std::string(LOCAL_HOST) + ":" +
             std::to_string(shared->port) + ".");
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
  // Ctrl+C belongs to the main thread: the server thread and the workers it
  // creates are started with it blocked.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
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

// ---- window and browser -------------------------------------------------------

bool WindowFullscreen::set_fullscreen(bool is_enabled) {
  if (is_enabled != is_fullscreen_) {
    window_.toggle_fullscreen();
    is_fullscreen_ = is_enabled;
  }
  return is_fullscreen_;
}

void prepare_window_environment(HostSystem system) {
  if (system != HostSystem::LINUX) return;
  if (!is_set_and_not_empty(environment("WAYLAND_DISPLAY"))) return;
  ::setenv("QT_QPA_PLATFORM", "wayland;xcb", /*overwrite=*/0);
}

void wait_in_browser(const std::string& url) {
  HostSystem system = HostSystem::LINUX;
  try {
    system = host_system::detect_host_system();
  } catch (const std::runtime_error&) {
  }
  const std::optional<int> child = detail::spawn(detail::browser_command(system, url));
  report("Corvanthel est ouvert sur " + url + " (Ctrl+C pour arrêter).");

  struct sigaction handler {}, previous {};
  handler.sa_handler = on_browser_interrupt;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = 0;  // no SA_RESTART: the sleep below wakes at once
  browser_interrupted = 0;
  ::sigaction(SIGINT, &handler, &previous);
  bool reaped = !child.has_value();
  while (!browser_interrupted) {
    timespec step{1, 0};
    ::nanosleep(&step, nullptr);
    if (!reaped && ::waitpid(*child, nullptr, WNOHANG) != 0) reaped = true;
  }
  ::sigaction(SIGINT, &previous, nullptr);
  if (!reaped) ::waitpid(*child, nullptr, WNOHANG);
}

// ---- the program ----------------------------------------------------------------

void main(const std::vector<std::string>& arguments, const WindowOpener& open_window) {
  const CommandLine command_line = build_parser().parse(arguments);
  const HostSystem system = host_system::detect_host_system();
  const fs::path data_directory = resolve_data_directory(command_line.data_dir, system);
  const int port = choose_port();
  // The window's environment is settled before any other thread exists.
  if (!command_line.browser) prepare_window_environment(system);
  BackgroundServer server(data_directory, port);
  server.start();
  report("Données : " + data_directory.string());
  try {
    if (command_line.browser) {
      wait_in_browser(server.url());
    } else {
      open_window(server.url(), system, data_directory);
    }
  } catch (...) {
    server.stop();
    throw;
  }
  server.stop();
}

int run(int argc, char** argv, const WindowOpener& open_window) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  int status = 0;
  bool interrupted = false;
  try {
    main(arguments, open_window);
  } catch (const SystemExit& exit) {
    status = exit.status();
  } catch (const Interrupted&) {
    interrupted = true;
    status = 128 + SIGINT;
  } catch (const std::exception& error) {
    report(kind_of(error) + ": " + error.what());
    status = 1;
  } catch (...) {
    report("erreur inconnue");
    status = 1;
  }
  std::cout.flush();
  if (interrupted) {
    // End as interrupted, as the user asked.
    std::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);
  }
  if (abandoned_server_threads() > 0) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace corvanthel::desktop
