// The desktop launcher: command line, data directory, port, reports, the
// server thread, the fullscreen state, the window's environment, and the real
// program started in browser mode with a stand-in browser and stopped by
// Ctrl+C.
#include "corvanthel/desktop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "corvanthel/editor/staging.hpp"
#include "corvanthel/http/application.hpp"
#include "corvanthel/http/json.hpp"
#include "corvanthel/http/server.hpp"
#include "corvanthel/storage/profiles.hpp"
#include "corvanthel/storage/repository.hpp"
#include "scoped_environment.hpp"
#include "storage/temporary_directory.hpp"

// POSIX defines this array but leaves its declaration to the program, hence the line.
// RealLauncher::environment() walks it to its null entry to build what the started program
// receives.
extern char** environ;

namespace desktop = corvanthel::desktop;
namespace fs = std::filesystem;
using corvanthel::host_system::HostSystem;
using corvanthel::testing::ScopedEnvironment;
using corvanthel::testing::TemporaryDirectory;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces a former file of that name. The stream flushes and closes when it goes out of scope at
// the return, so another process can read or run the file from the next statement on.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// What the body writes on standard error.
std::string capture_standard_error(const std::function<void()>& body) {
  // A file takes the output rather than a pipe, so the body can write any amount without a reader
  // to drain it. The redirection works on descriptor 2 of the whole process, so it also catches
  // what the server's own thread writes, not just the calling thread.
  TemporaryDirectory directory;
  const fs::path file = directory.path() / "stderr";
  const int saved = ::dup(STDERR_FILENO);
  const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(target, STDERR_FILENO);
  ::close(target);
  // The real stream is put back on both ways out. If an exception left descriptor 2 on the
  // temporary file, later messages of the test run would vanish with that file. The text is lost
  // in that case, so a test that wants both the text and the exception catches inside the body.
  try {
    body();
  } catch (...) {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    throw;
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // The result is built before the locals are destroyed, so the file is read while its temporary
  // directory still exists.
  return read_file(file);
}

// A TCP socket of our own on 127.0.0.1.
class Socket {
 public:
  // Without SO_REUSEADDR, Linux refuses to bind a port that still has a connection in TIME_WAIT.
  // The tests pass false where they need that refusal to show, or where the option plays no part.
  explicit Socket(bool reuse_address = true) {
    descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (reuse_address) {
      int yes = 1;
      ::setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    }
  }
  ~Socket() { close(); }
  // The source is left with -1, which close() ignores, so a descriptor has one owner at a time.
  // With a move constructor declared and copies deleted there is no assignment at all, which is
  // why a later holder is filled with emplace().
  Socket(Socket&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Wraps a descriptor made elsewhere, such as one from accept4. The constructor opens a socket of
  // its own, so that one is closed before its number is overwritten, or it would leak. A failed
  // accept gives -1, which is stored as it is and skipped by close().
  static Socket adopt(int descriptor) {
    Socket socket(false);
    ::close(socket.descriptor_);
    socket.descriptor_ = descriptor;
    return socket;
  }

  // Port 0 lets the system choose a free port, and port() then tells which one. Failure comes back
  // as false with no exception, so callers assert on it.
  bool bind(int port) {
    sockaddr_in address = loopback(port);
    return ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // Binding alone does not make a port taken for everybody: on Linux two sockets that both set
  // SO_REUSEADDR may bind the same port as long as neither listens. A test that wants to hold a
  // port against the server therefore has to bind and listen.
  bool listen() { return ::listen(descriptor_, 8) == 0; }
  bool connect(int port) {
    sockaddr_in address = loopback(port);
    return ::connect(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  Socket accept() { return adopt(::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC)); }
  // Asks the system for the bound address, so it gives the real number after bind(0). The
  // descriptor must still be open: tests that close the socket and then need the port read it
  // first.
  int port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  // Can be called twice: the first call stores -1 and the destructor then does nothing. Without
  // that, the second close could hit an unrelated descriptor that had been given the same number
  // meanwhile.
  void close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
  }

 private:
  // The address starts zeroed so that its padding holds no stray bytes. The port goes in network
  // order: 8021 is 0x1F55, stored as the bytes 1F 55 whatever the machine's own order.
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    return address;
  }
  int descriptor_ = -1;
};

// A port that nothing holds right now (the system's choice).
int free_port() {
  // The port is read before the socket is destroyed at the return, and the socket never carried a
  // connection, so nothing lingers on the port. From then on it is not reserved: tests that need
  // certainty hold a listening socket instead, or let the server fall back.
  Socket socket;
  socket.bind(0);
  return socket.port();
}

// A refused connection gives an empty result, which ends the condition before the status is read;
// the same function thus shows both that a server runs and that it is gone. The body is compared
// in full, so the version in it has to follow the program's version, as does the one looked for in
// the home page.
bool answers_health(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  auto answer = client.Get("/api/health");
  return answer && answer->status == 200 && answer->body == R"({"status":"ok","version":"0.16.0"})";
}

// ---- command line -------------------------------------------------------------------

TEST(CommandLine, ReadsTheTwoOptions) {
  // An absent data_dir and an empty one are different answers: `--data-dir ""` must come out as a
  // given, empty path, because the choice of the directory treats it as the current directory and
  // not as a missing option. In the prefix case, `--data` is enough for `--data-dir` and `--b` for
  // `--browser`.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> data_dir;
    bool browser;
  } cases[] = {
      {"nothing", {}, std::nullopt, false},
      {"browser", {"--browser"}, std::nullopt, true},
      {"data directory as next argument", {"--data-dir", "arbres"}, "arbres", false},
      {"data directory attached", {"--data-dir=arbres"}, "arbres", false},
      {"empty data directory is given", {"--data-dir", ""}, "", false},
      {"empty attached data directory", {"--data-dir="}, "", false},
      {"unique prefixes", {"--data", "x", "--b"}, "x", true},
      {"the last value wins", {"--data-dir", "a", "--data-dir", "b"}, "b", false},
      {"a lone dash is a value", {"--data-dir", "-"}, "-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = desktop::build_parser().read(c.arguments);
    // The message after << is evaluated only when the assertion fails, that is when an error is
    // present, so the dereference is valid there.
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_FALSE(outcome.help);
    // Presence is compared before the value, so an option wrongly dropped is not mistaken for one
    // given as an empty text.
    EXPECT_EQ(outcome.command_line.data_dir.has_value(), c.data_dir.has_value());
    if (c.data_dir) {
      EXPECT_EQ(outcome.command_line.data_dir->string(), *c.data_dir);
    }
    EXPECT_EQ(outcome.command_line.browser, c.browser);
  }
}

TEST(CommandLine, RefusesWithTheReason) {
  // Arguments nobody takes are gathered in their order and joined by spaces: `extra --browser
  // more` gives `extra more`, since `--browser` is taken as the flag. After `--` the same word is
  // a plain argument and is reported as unrecognized, while the `--` itself is not named.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {"missing value", {"--data-dir"}, "argument --data-dir: expected one argument"},
      {"option instead of a value", {"--data-dir", "--browser"}, "argument --data-dir: expected one argument"},
      {"unknown option", {"--bogus"}, "unrecognized arguments: --bogus"},
      {"positional argument", {"extra", "--browser", "more"}, "unrecognized arguments: extra more"},
      {"value given to the flag", {"--browser=yes"}, "argument --browser: ignored explicit argument 'yes'"},
      {"after the end of options", {"--", "--browser"}, "unrecognized arguments: --browser"},
      {"short option of nothing", {"-b"}, "unrecognized arguments: -b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = desktop::build_parser().read(c.arguments);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, c.error);
  }
}

// In the last list `--bogus` would be refused on its own, but `--help` comes first and settles the
// outcome, so no error is set. `--he` shows that help accepts a shortened name like the other
// options.
TEST(CommandLine, HelpWinsOverWhatFollows) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-h"}, {"--help"}, {"--he"}, {"--browser", "--help", "--bogus"}}) {
    SCOPED_TRACE(arguments.front());
    const auto outcome = desktop::build_parser().read(arguments);
    EXPECT_TRUE(outcome.help);
    EXPECT_FALSE(outcome.error);
  }
}

TEST(CommandLine, HelpShowsTheFrenchTexts) {
  const std::string help = desktop::build_parser().format_help();
  EXPECT_NE(help.find("Corvanthel : application de bureau."), std::string::npos);
  EXPECT_NE(help.find("Dossier des données (défaut : dossier utilisateur du système)."), std::string::npos);
  EXPECT_NE(help.find("Ouvre le navigateur du système au lieu d'une fenêtre."), std::string::npos);
}

TEST(CommandLine, RefusalWritesUsageAndErrorThenExitsWithTwo) {
  // -1 stands for "no exit asked", so a parse() that returned normally would fail the check below.
  // The exception is caught inside the body because capture_standard_error would pass it on and
  // the written text could then not be compared.
  int status = -1;
  const std::string written = capture_standard_error([&] {
    try {
      desktop::build_parser().parse({"--nope"});
    } catch (const desktop::SystemExit& exit) {
      status = exit.status();
    }
  });
  EXPECT_EQ(status, 2);
  EXPECT_EQ(written, "usage: desktop [-h] [--data-dir DATA_DIR] [--browser]\n"
                     "desktop: error: unrecognized arguments: --nope\n");
}

// ---- data directory ---------------------------------------------------------------

class DataDirectory : public ::testing::Test {
 protected:
  // The paths are made canonical because the temporary directory may itself lie behind a symbolic
  // link, and the results compared with them have their links resolved. The current directory
  // moves to work_ because relative requests start from there, and the variables that steer the
  // choice are cleared so the tester's own settings play no part.
  void SetUp() override {
    home_ = fs::canonical(root_.path()) / "home";
    work_ = fs::canonical(root_.path()) / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    previous_directory_ = fs::current_path();
    fs::current_path(work_);
    environment_.set("HOME", home_.string());
    environment_.unset("CORVANTHEL_DATA_DIRECTORY");
    environment_.unset("XDG_DATA_HOME");
    environment_.unset("APPDATA");
  }
  // Runs before the fixture's members are destroyed, so the process has left work_ by the time the
  // temporary directory goes away.
  void TearDown() override { fs::current_path(previous_directory_); }

  TemporaryDirectory root_;
  ScopedEnvironment environment_;
  fs::path home_, work_, previous_directory_;
};

TEST_F(DataDirectory, ChoosesExpandsResolvesAndCreates) {
  // The directory behind the link has to exist for the link to be followed: `link/sub` must come
  // out as `real/sub`, with `sub` created inside the real directory.
  fs::create_directories(work_ / "real");
  fs::create_symlink(work_ / "real", work_ / "link");
  // The cases fix the order of choice: the option, then CORVANTHEL_DATA_DIRECTORY, then the
  // system's default. An empty option still wins over the variable and means work_, whereas an
  // empty variable is passed over, so with XDG_DATA_HOME at work_/xdg the result is
  // work_/xdg/corvanthel.
  struct Case {
    const char* name;
    std::optional<std::string> requested;
    std::optional<std::string> variable;
    std::optional<std::string> xdg_data_home;
    fs::path expected;
  } cases[] = {
      {"empty option is the current directory", "", "/elsewhere", std::nullopt, work_},
      {"relative option", "arbres/famille", std::nullopt, std::nullopt, work_ / "arbres" / "famille"},
      {"option beats the variable", "choisi", (work_ / "variable").string(), std::nullopt, work_ / "choisi"},
      {"tilde and separator", "~/g", std::nullopt, std::nullopt, home_ / "g"},
      {"tilde alone", "~", std::nullopt, std::nullopt, home_},
      {"trailing separator", "fin/", std::nullopt, std::nullopt, work_ / "fin"},
      {"through a symbolic link", "link/sub", std::nullopt, std::nullopt, work_ / "real" / "sub"},
      {"dot dot", "a/../b", std::nullopt, std::nullopt, work_ / "b"},
      {"variable when no option", std::nullopt, (work_ / "variable").string(), std::nullopt, work_ / "variable"},
      {"empty variable counts as absent", std::nullopt, "", (work_ / "xdg").string(), work_ / "xdg" / "corvanthel"},
      {"default of the system", std::nullopt, std::nullopt, std::nullopt,
       home_ / ".local" / "share" / "corvanthel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment environment;
    environment.assign("CORVANTHEL_DATA_DIRECTORY", c.variable);
    environment.assign("XDG_DATA_HOME", c.xdg_data_home);
    // Built in two steps so that "no option" stays an empty optional. A path made from an empty
    // text would be a request for the current directory instead.
    std::optional<fs::path> requested;
    if (c.requested) requested = fs::path(*c.requested);
    const fs::path resolved = desktop::resolve_data_directory(requested, HostSystem::LINUX);
    EXPECT_EQ(resolved, c.expected);
    EXPECT_TRUE(resolved.is_absolute());
    EXPECT_TRUE(fs::is_directory(c.expected));
  }
}

TEST_F(DataDirectory, ExistingDirectoryIsUsedAsItIs) {
  fs::create_directories(work_ / "existing");
  // A file already inside shows that the directory is neither emptied nor made anew.
  write_file(work_ / "existing" / "keep.txt", "kept");
  EXPECT_EQ(desktop::resolve_data_directory(fs::path("existing"), HostSystem::LINUX), work_ / "existing");
  EXPECT_EQ(read_file(work_ / "existing" / "keep.txt"), "kept");
}

TEST_F(DataDirectory, FileInTheWayIsRefusedNamingTheDirectoryAndTheReason) {
  write_file(work_ / "occupied", "a file");
  // The two requests fail at different places: `occupied` is itself a file, while `occupied/below`
  // has a file where a parent directory is needed. Each has its own reason in the message, and
  // both messages name the absolute path although the request was relative.
  struct Case {
    const char* name;
    std::string requested;
    std::string reason;
  } cases[] = {{"the directory is a file", "occupied", "un fichier qui n'est pas un répertoire porte ce nom"},
               {"a parent is a file", "occupied/below", "un élément du chemin n'est pas un répertoire"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      desktop::resolve_data_directory(fs::path(c.requested), HostSystem::LINUX);
      // Reached only when nothing was thrown. Without it, a directory wrongly accepted would leave
      // the test with no failed check.
      ADD_FAILURE() << "accepted";
    } catch (const desktop::LaunchError& error) {
      EXPECT_EQ(std::string(error.what()), "Impossible d'utiliser le répertoire de données " +
                                               (work_ / c.requested).string() + " : " + c.reason + ".");
    }
  }
}

TEST_F(DataDirectory, DefaultsPerSystem) {
  // The system is an argument, so the rules for Linux, macOS and Windows are checked on one
  // machine. XDG_DATA_HOME counts for Linux alone, and a relative value is kept relative at this
  // stage. The last folder is `corvanthel` on Linux and `Corvanthel` on the two others.
  struct Case {
    const char* name;
    HostSystem system;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> appdata;
    fs::path expected;
  } cases[] = {
      {"linux with XDG_DATA_HOME", HostSystem::LINUX, "/srv/xdg", std::nullopt, "/srv/xdg/corvanthel"},
      {"linux with a relative XDG_DATA_HOME", HostSystem::LINUX, "rel", std::nullopt, "rel/corvanthel"},
      {"linux with an empty XDG_DATA_HOME", HostSystem::LINUX, "", std::nullopt,
       home_ / ".local" / "share" / "corvanthel"},
      {"macos", HostSystem::MACOS, "/srv/xdg", std::nullopt,
       home_ / "Library" / "Application Support" / "Corvanthel"},
      {"windows with APPDATA", HostSystem::WINDOWS, std::nullopt, "/c/Users/u/AppData/Roaming",
       "/c/Users/u/AppData/Roaming/Corvanthel"},
      {"windows without APPDATA", HostSystem::WINDOWS, std::nullopt, std::nullopt,
       home_ / "AppData" / "Roaming" / "Corvanthel"},
      {"windows with an empty APPDATA", HostSystem::WINDOWS, std::nullopt, "",
       home_ / "AppData" / "Roaming" / "Corvanthel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment environment;
    environment.assign("XDG_DATA_HOME", c.xdg_data_home);
    environment.assign("APPDATA", c.appdata);
    EXPECT_EQ(desktop::get_default_data_directory(c.system), c.expected);
  }
  // Working out the default must not create anything; only resolve_data_directory makes
  // directories. HOME points into the temporary directory, so a stray `.local` would show up here.
  EXPECT_FALSE(fs::exists(home_ / ".local"));
}

// ---- port -------------------------------------------------------------------------------

TEST(Port, ListenedPortIsTaken) {
  Socket listener;
  ASSERT_TRUE(listener.bind(0));
  ASSERT_TRUE(listener.listen());
  EXPECT_FALSE(desktop::is_port_free(listener.port()));
  // Read before the close, since a closed socket can no longer tell its port. No client connected,
  // so the port is free at once afterwards.
  const int port = listener.port();
  listener.close();
  EXPECT_TRUE(desktop::is_port_free(port));
}

// A quick restart finds the port the previous run left in TIME_WAIT: the
// server can bind it (it sets SO_REUSEADDR), so the probe must say free too,
// or the window's stored preferences are lost for nothing.
TEST(Port, PortLeftInTimeWaitIsFreeLikeForTheServer) {
  int port = 0;
  {
    Socket listener;
    ASSERT_TRUE(listener.bind(0));
    ASSERT_TRUE(listener.listen());
    port = listener.port();
    Socket client(false);
    ASSERT_TRUE(client.connect(port));
    Socket accepted = listener.accept();
    accepted.close();  // the server side closes first and keeps TIME_WAIT
    // The pauses let the kernel carry the closing messages across. The client must have received
    // the server side's end before it closes too, so that the server side, as the first to close,
    // is the one that goes to TIME_WAIT, on the port under test.
    std::this_thread::sleep_for(20ms);
    client.close();
    std::this_thread::sleep_for(20ms);
  }
  {
    // The control of the experiment: a bind without SO_REUSEADDR must fail here. If it worked, no
    // TIME_WAIT would exist and the checks below would pass without proving anything.
    Socket without_option(false);
    ASSERT_FALSE(without_option.bind(port)) << "no TIME_WAIT was left behind";
  }
  EXPECT_TRUE(desktop::is_port_free(port));

  // The real server then binds the same port, so the probe's answer is compared with what it is
  // meant to foretell.
  corvanthel::http::Application application;
  corvanthel::http::Server server(application, corvanthel::http::ServerOptions{.port = port});
  EXPECT_EQ(server.bind(), port);
}

// The server of a test, bound the way the launcher binds its own.
class BoundServer {
 public:
  // What bind_preferred_port is given: binds a new server to the port.
  int bind(int port) {
    // Counted before the bind, so an attempt that throws counts as well. A refused port followed
    // by the fallback gives 2, and a free port gives 1.
    ++attempts;
    // A new server replaces the one of a former attempt, so nothing of a failed bind is reused.
    // The value returned is the port really bound, which may differ from the one asked for when
    // the system chooses.
    server_ = std::make_unique<corvanthel::http::Server>(application_, corvanthel::http::ServerOptions{.port = port});
    return server_->bind();
  }
  int port() const { return server_->port(); }
  int attempts = 0;

 private:
  // Declared before the server so that it is destroyed after it.
  corvanthel::http::Application application_;
  std::unique_ptr<corvanthel::http::Server> server_;
};

// The whole line, with its line end, so that tests compare everything written and an extra message
// would fail them. With 8021 and 40123 it begins `Port 8021 occupé, utilisation du port 40123`.
std::string fallback_line(int preferred, int chosen) {
  return "Port " + std::to_string(preferred) + " occupé, utilisation du port " + std::to_string(chosen) +
         " (préférences de la fenêtre non retrouvées).\n";
}

// The preferred port is one the test holds itself, so that it is taken
// whatever else runs on the machine.
TEST(Port, FallbackWhenThePreferredPortIsTakenIsAnnounced) {
  Socket holder;
  ASSERT_TRUE(holder.bind(0));
  // Listening, and not just bound, is what makes the port refused to a server that sets
  // SO_REUSEADDR.
  ASSERT_TRUE(holder.listen());
  const int held = holder.port();
  BoundServer server;
  int chosen = 0;
  const std::string written = capture_standard_error(
      [&] { chosen = desktop::bind_preferred_port(held, [&](int port) { return server.bind(port); }); });
  EXPECT_NE(chosen, held);
  EXPECT_GT(chosen, 0);
  EXPECT_EQ(server.port(), chosen);
  EXPECT_FALSE(desktop::is_port_free(chosen));  // the server holds it from the bind on
  EXPECT_EQ(written, fallback_line(held, chosen));
}

// Another program takes the port after it was seen free and before the
// server binds it: the bind itself finds it taken, and the server takes a
// port of the system.
TEST(Port, APortTakenJustBeforeTheBindGivesAPortOfTheSystem) {
  const int port = free_port();
  ASSERT_TRUE(desktop::is_port_free(port));
  Socket other;
  BoundServer server;
  int chosen = 0;
  const std::string written = capture_standard_error([&] {
    chosen = desktop::bind_preferred_port(port, [&](int asked) {
      // The counter is still 0 on the first call because server.bind() has not run yet, so the
      // other socket takes the port at that exact moment and the bind after it fails. On the
      // second call the counter is 1 and the branch is skipped, leaving the server free to bind
      // what it is then asked for.
      if (server.attempts == 0) {
        EXPECT_TRUE(other.bind(asked) && other.listen());
      }
      return server.bind(asked);
    });
  });
  EXPECT_EQ(server.attempts, 2);
  EXPECT_NE(chosen, port);
  EXPECT_EQ(server.port(), chosen);
  EXPECT_EQ(written, fallback_line(port, chosen));
}

// A port the test has just freed itself is taken as it is, without a word.
TEST(Port, PreferredPortWhenFreeSilently) {
  const int port = free_port();
  BoundServer server;
  int chosen = 0;
  const std::string written = capture_standard_error(
      [&] { chosen = desktop::bind_preferred_port(port, [&](int asked) { return server.bind(asked); }); });
  EXPECT_EQ(chosen, port);
  // One attempt means the preferred port was bound directly, with no trial on another port before
  // or after.
  EXPECT_EQ(server.attempts, 1);
  EXPECT_EQ(written, "");
}

// Only a port in use gives way to another: any other refusal of the bind
// ends the start as it is.
TEST(Port, OtherRefusalsOfTheBindPassOut) {
  // Stays at 1 only if the refusal is not followed by another attempt. The callback binds no
  // socket: it throws EACCES, which differs from a port in use, and the same exception type must
  // reach the caller with nothing announced.
  int attempts = 0;
  const std::string written = capture_standard_error([&] {
    EXPECT_THROW(desktop::bind_preferred_port(desktop::DESKTOP_PORT,
                                              [&](int) -> int {
                                                ++attempts;
                                                throw std::system_error(EACCES, std::system_category(), "bind");
                                              }),
                 std::system_error);
  });
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(written, "");
}

// ---- report ------------------------------------------------------------------------------

TEST(Report, OneLineOnStandardErrorOrNothingWithoutIt) {
  EXPECT_EQ(capture_standard_error([] { desktop::report("Données : /tmp/x"); }), "Données : /tmp/x\n");
  // The process's real stream is kept under another number, since descriptor 2 is closed for a
  // moment and has to come back for the rest of the tests.
  const int saved = ::dup(STDERR_FILENO);
  ::close(STDERR_FILENO);
  // A plain expectation and not an assertion: an assertion would leave the test here on failure,
  // with descriptor 2 still closed for the tests that follow.
  EXPECT_FALSE(desktop::has_standard_error());
  desktop::report("nobody reads this");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_TRUE(desktop::has_standard_error());
}

// ---- the server thread ---------------------------------------------------------------------

class ServerThread : public ::testing::Test {
 protected:
  TemporaryDirectory data_;
};

TEST_F(ServerThread, StartsServesAndStopsInOrder) {
  const int port = free_port();
  // Building the object does not start the server: the address is already known, but is_alive()
  // stays false until start().
  desktop::BackgroundServer server(data_.path(), port);
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_FALSE(server.is_alive());
  server.start();
  EXPECT_TRUE(server.is_started());
  EXPECT_TRUE(answers_health(port));

  // The repository comes from the running server's own state, so it uses a connection that the
  // stop has to close. Reading the persons makes sure the database is really open and its
  // write-ahead log exists; without that, the later check that the log is gone would prove
  // nothing.
  const auto profiles = server.application().state().profiles;
  const std::string identifier = profiles->list_profiles().front().identifier;
  auto repository = profiles->repository(identifier);
  repository->all_persons();
  // SQLite keeps this file beside a database in WAL mode while it is open and removes it when the
  // last connection closes properly. It must therefore be there before stop() and gone after it.
  const fs::path wal = data_.path() / "profiles" / identifier / "corvanthel.sqlite3-wal";
  ASSERT_TRUE(fs::exists(wal));

  server.stop();
  EXPECT_FALSE(server.is_alive());
  EXPECT_FALSE(answers_health(port));
  EXPECT_TRUE(desktop::is_port_free(port));
  // The lifespan closed the profile databases.
  EXPECT_ANY_THROW(repository->all_persons());
  EXPECT_FALSE(fs::exists(wal));
  EXPECT_TRUE(server.application().state().staged_graphs->closed());
}

// Two copies of the program on one port would share it and each take part of
// the requests, into two different data directories: the second must fail.
TEST_F(ServerThread, SecondServerOnATakenPortStopsWhileStarting) {
  // Another test's socket may take the free port before the first server
  // binds it: the first server then takes a port of the system.
  desktop::BackgroundServer first(data_.path() / "first", free_port(), desktop::TakenPort::FALL_BACK);
  // The start may write the fallback line if the free port was taken meanwhile; capturing it keeps
  // the test's output clear. The port is read only afterwards, because a fallback changes it.
  capture_standard_error([&] { first.start(); });
  const int port = first.port();
  // No TakenPort is given here, so a taken port is an error for this server, while the first one
  // was allowed to move to another.
  desktop::BackgroundServer second(data_.path() / "second", port);
  std::string message;
  const std::string written = capture_standard_error([&] {
    try {
      second.start();
    } catch (const std::runtime_error& error) {
      message = error.what();
    }
  });
  EXPECT_EQ(message, "Le serveur s'est arrêté pendant son démarrage.");
  EXPECT_NE(written.find("Erreur du serveur"), std::string::npos);
  EXPECT_FALSE(second.is_alive());
  // Ten separate requests, because with a shared port the system would spread the connections over
  // the two servers and a single good answer could be luck.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(answers_health(port));
  first.stop();
}

TEST_F(ServerThread, PortBoundByAnotherProgramStopsWhileStarting) {
  Socket other;
  ASSERT_TRUE(other.bind(0));
  ASSERT_TRUE(other.listen());
  desktop::BackgroundServer server(data_.path(), other.port());
  capture_standard_error([&] {
    // EXPECT_THROW checks the type alone, so the inner handler compares the text and throws again
    // to let the outer check see the exception.
    EXPECT_THROW(
        {
          try {
            server.start();
          } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Le serveur s'est arrêté pendant son démarrage.");
            throw;
          }
        },
        std::runtime_error);
  });
}

// The launcher's server: a port held by another program at the start gives
// way to one of the system, which the address then names.
TEST_F(ServerThread, WithTheFallbackAPortTakenAtTheStartGivesAPortOfTheSystem) {
  Socket other;
  ASSERT_TRUE(other.bind(0));
  ASSERT_TRUE(other.listen());
  // With FALL_BACK the same situation as in the test above is no longer an error. The port and the
  // address are read after start(), since before it they can only name the port that was asked
  // for.
  desktop::BackgroundServer server(data_.path(), other.port(), desktop::TakenPort::FALL_BACK);
  const std::string written = capture_standard_error([&] { server.start(); });
  EXPECT_TRUE(server.is_started());
  EXPECT_NE(server.port(), other.port());
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(written, fallback_line(other.port(), server.port()));
  EXPECT_TRUE(answers_health(server.port()));
  server.stop();
  // port() still gives the last bound number after the stop, so the same address can be asked
  // again and must now stay silent.
  EXPECT_FALSE(answers_health(server.port()));
}

TEST_F(ServerThread, StartThatTakesTooLongIsATimeout) {
  desktop::BackgroundServer server(data_.path(), free_port());
  // A startup limit of 0 s makes the wait run out at once, unless the server is already up at the
  // first look. Both outcomes are accepted, so the test does not depend on the speed of the
  // machine.
  server.set_timeouts(0.0, desktop::SHUTDOWN_TIMEOUT_SECONDS);
  try {
    server.start();
    // Started before the first check: nothing to time out.
  } catch (const desktop::TimeoutError& error) {
    EXPECT_STREQ(error.what(), "Le serveur n'a pas démarré en 0 s.");
  }
  // After a timeout the thread may still be starting. It gets up to 200 × 10 ms, that is 2 s, to
  // finish before the stop is asked.
  for (int i = 0; i < 200 && !server.is_started(); ++i) std::this_thread::sleep_for(10ms);
  server.stop();
  // The message for the normal limit is checked through the function that builds it, which spares
  // a real wait of 30 s.
  EXPECT_EQ(desktop::detail::startup_timeout_message(desktop::STARTUP_TIMEOUT_SECONDS),
            "Le serveur n'a pas démarré en 30 s.");
}

// A thread still stopping when the wait runs out is left to finish on its own,
// after the launcher's object is gone: it must still close the databases.
TEST_F(ServerThread, ThreadLeftAfterTheStopWaitFinishesItsClosing) {
  const int port = free_port();
  fs::path wal;
  {
    desktop::BackgroundServer server(data_.path(), port);
    // With a stop limit of 0 s, stop() does not wait for the thread, and the end of the block then
    // destroys the object. The test holds the path and the port outside the block, as they are all
    // it has left to observe the thread with.
    server.set_timeouts(desktop::STARTUP_TIMEOUT_SECONDS, 0.0);
    server.start();
    const auto profiles = server.application().state().profiles;
    const std::string identifier = profiles->list_profiles().front().identifier;
    profiles->repository(identifier)->all_persons();
    wal = data_.path() / "profiles" / identifier / "corvanthel.sqlite3-wal";
    ASSERT_TRUE(fs::exists(wal));
    server.stop();
  }
  // Waits until the log is gone and the port is free, for at most 500 × 10 ms, that is 5 s. The
  // loop gives no verdict itself; the two checks after it do.
  for (int i = 0; i < 500 && (fs::exists(wal) || !desktop::is_port_free(port)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(wal));
  EXPECT_TRUE(desktop::is_port_free(port));
}

TEST_F(ServerThread, FactoryErrorPassesOutBeforeAnyThread) {
  // The constructor itself must refuse a static directory that does not exist. start() is not
  // called here, so the error reaches the caller directly and not through a server thread.
  corvanthel::application::Directories directories;
  directories.static_directory = data_.path() / "no-static";
  EXPECT_THROW(desktop::BackgroundServer(data_.path() / "data", free_port(), directories), std::invalid_argument);
}

// ---- fullscreen and window environment ----------------------------------------------------------

class CountingWindow : public desktop::FullscreenWindow {
 public:
  // The failure comes before the count, so a toggle that throws leaves the number unchanged, as a
  // real window that refused would stay as it was.
  void toggle_fullscreen() override {
    if (fail) throw std::runtime_error("no fullscreen here");
    ++toggles;
  }
  int toggles = 0;
  bool fail = false;
};

TEST(Fullscreen, TogglesOnlyWhenTheAskedStateDiffers) {
  // The window can only switch, so the wrapper has to remember the state and skip a request for
  // the one it is in. From off, the requests on, off, off, on give toggles 1 and 2, none for the
  // repeated off, then 3. Each result is the state after the request.
  struct Case {
    const char* name;
    std::vector<bool> asked;
    std::vector<bool> results;
    int toggles;
  } cases[] = {
      {"twice on", {true, true}, {true, true}, 1},
      {"off first", {false}, {false}, 0},
      {"on, off, off, on", {true, false, false, true}, {true, false, false, true}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingWindow window;
    desktop::WindowFullscreen fullscreen(window);
    std::vector<bool> results;
    for (bool asked : c.asked) results.push_back(fullscreen.set_fullscreen(asked));
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(window.toggles, c.toggles);
  }
}

TEST(Fullscreen, FailedToggleKeepsTheFormerState) {
  CountingWindow window;
  desktop::WindowFullscreen fullscreen(window);
  window.fail = true;
  // The new state may be recorded only once the toggle has worked. If it were recorded before, the
  // next request for fullscreen would be taken as already met and skipped.
  EXPECT_THROW(fullscreen.set_fullscreen(true), std::runtime_error);
  EXPECT_FALSE(fullscreen.is_fullscreen());
}

TEST(WindowEnvironment, WaylandPreferredOnlyWhenNothingWasChosen) {
  // An empty platform_after means that the variable stays unset. `wayland;xcb` is Qt's list form:
  // it tries Wayland first, then X11. An empty QT_QPA_PLATFORM is still a choice and is kept,
  // whereas an empty WAYLAND_DISPLAY counts as no Wayland session.
  struct Case {
    const char* name;
    HostSystem system;
    std::optional<std::string> wayland_display;
    std::optional<std::string> platform_before;
    std::optional<std::string> platform_after;
  } cases[] = {
      {"wayland session", HostSystem::LINUX, "wayland-0", std::nullopt, "wayland;xcb"},
      {"platform already chosen", HostSystem::LINUX, "wayland-0", "xcb", "xcb"},
      {"empty platform counts as chosen", HostSystem::LINUX, "wayland-0", "", ""},
      {"empty wayland display", HostSystem::LINUX, "", std::nullopt, std::nullopt},
      {"no wayland display", HostSystem::LINUX, std::nullopt, std::nullopt, std::nullopt},
      {"windows", HostSystem::WINDOWS, "wayland-0", std::nullopt, std::nullopt},
      {"macos", HostSystem::MACOS, "wayland-0", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment environment;
    environment.assign("WAYLAND_DISPLAY", c.wayland_display);
    environment.assign("QT_QPA_PLATFORM", c.platform_before);
    desktop::prepare_window_environment(c.system);
    // getenv gives null for an unset variable and an empty text for an empty one. The two cases
    // are told apart here before the values are compared.
    const char* after = std::getenv("QT_QPA_PLATFORM");
    EXPECT_EQ(after != nullptr, c.platform_after.has_value());
    if (after && c.platform_after) {
      EXPECT_EQ(after, *c.platform_after);
    }
  }
}

TEST(Browser, OpenedWithoutShellAndWithoutOurDescriptors) {
  // The address is an argument of its own in the list, so no shell reads it and none of its
  // characters can take on a special meaning.
  EXPECT_EQ(desktop::detail::browser_command(HostSystem::LINUX, "http://127.0.0.1:8021/"),
            (std::vector<std::string>{"xdg-open", "http://127.0.0.1:8021/"}));
  TemporaryDirectory directory;
  const fs::path out = directory.path() / "out";
  // Left open across exec on purpose: a child started without care would inherit it. The next
  // check rules out both a failed open and one of the three standard numbers, which a child
  // normally keeps.
  const int inherited = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC
  ASSERT_GE(inherited, 3);
  // The child looks up its own descriptor table. With number 5 the script tests /proc/self/fd/5
  // and writes `inherited` if it exists, `closed` if not. Its answer goes through a file, so it
  // needs nothing from our descriptors.
  const std::string check = "if test -e /proc/self/fd/" + std::to_string(inherited) + "; then echo inherited > '" +
                            out.string() + "'; else echo closed > '" + out.string() + "'; fi";
  const std::optional<int> child = desktop::detail::spawn({"sh", "-c", check});
  ::close(inherited);
  ASSERT_TRUE(child);
  int status = 0;
  // The child is waited for before the file is read, so its answer is complete, and no zombie is
  // left.
  ASSERT_EQ(::waitpid(*child, &status, 0), *child);
  EXPECT_EQ(read_file(out), "closed\n");
  // A program that cannot be found is reported to the caller as an empty result, with no child to
  // wait for.
  EXPECT_FALSE(desktop::detail::spawn({"corvanthel-no-such-program"}).has_value());
}

// ---- the real program ---------------------------------------------------------------------------

// The desktop program run as a child with its standard error in a pipe.
class Launcher {
 public:
  // `program` runs instead of the desktop program (a wrapper that starts it).
  Launcher(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
           bool with_standard_error = true, const std::string& program = CORVANTHEL_DESKTOP_PROGRAM) {
    int pipe_ends[2];
    // Both ends close on exec, while the copy made on descriptor 2 of the child does not carry
    // that flag. The program therefore holds the write end only as its standard error and does not
    // see the read end.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end_ = pipe_ends[0];
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // Without standard error the descriptor is really closed in the child, not sent to /dev/null,
    // because the program is to be tried with no such stream at all.
    if (with_standard_error) {
      ::posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    } else {
      ::posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    }
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The strings own the text and the pointer arrays refer into them, so neither vector of
    // strings may change once the pointers are taken. posix_spawn wants both arrays ended by a
    // null pointer, and the program's own path comes first among the arguments.
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& part : all) argv.push_back(part.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = environment;
    std::vector<char*> envp;
    for (std::string& part : env_copy) envp.push_back(part.data());
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so the program has to be given as a path. The child's
    // environment is exactly the list passed in, with nothing added from the test's own.
    const int result = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    // The write end of this process is closed by now. If it stayed open, the reader would not see
    // the end of the stream when the program exits and would wait out its limit.
    if (result != 0) throw std::runtime_error("cannot start the desktop program");
  }
  ~Launcher() {
    // A test that fails halfway leaves the program running, still holding its port and its data
    // directory, so it is killed and reaped here. Once wait() has reaped it, its number may belong
    // to another process and must not be signalled.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(read_end_);
  }

  // Reads standard error until a line starts with the prefix; the line, or
  // nothing at the end of the stream or after the time limit.
  std::optional<std::string> line_starting_with(const std::string& prefix, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      // The complete lines in the buffer are looked at first, before any new read, since one read
      // can bring several. With `Données : /x` plus a line end and then `Port 80`, the first line
      // moves to lines_ and `Port 80` stays in the buffer until the rest of its line arrives.
      std::size_t start = 0;
      while (true) {
        const std::size_t end = buffer_.find('\n', start);
        if (end == std::string::npos) break;
        const std::string line = buffer_.substr(start, end - start);
        start = end + 1;
        if (line.rfind(prefix, 0) == 0) {
          lines_.push_back(line);
          // Only the text up to the matching line is removed, so later lines are kept for the next
          // call. Calls must thus ask for lines in the order they are written: one already passed
          // over is in lines_ and is not searched again.
          buffer_.erase(0, start);
          return line;
        }
        lines_.push_back(line);
      }
      buffer_.erase(0, start);
      // Worked out anew on each turn, so that a program writing many other lines cannot stretch
      // the limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd watched{read_end_, POLLIN, 0};
      if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::read(read_end_, chunk, sizeof chunk);
      // Zero bytes is the end of the stream, reached once the program and whatever else shares its
      // standard error have closed it. A last line without a line end stays in the buffer.
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // The exit status, or nothing when the program still runs after the limit.
  std::optional<int> wait(std::chrono::seconds limit) {
    // Asks every 20 ms without blocking, so a program that hangs ends in a failed test and not in
    // a stuck one. After a successful call the process has been reaped; a further call would find
    // no child and merely run out its limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        // A death by signal is given the way shells do it, as 128 plus the signal's number: SIGINT
        // (2) gives 130 and SIGTERM (15) gives 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::string rest_of_standard_error() {
    // No line is expected to start with this text, so the call simply reads until the stream ends,
    // or for 2 s if the program still runs. Tests call it after wait() when they need the complete
    // output.
    line_starting_with("\x01never", std::chrono::seconds(2));
    std::string all;
    // The lines already returned or passed over are put back in front, so the result is everything
    // read since the start and not merely what is left.
    for (const std::string& line : lines_) all += line + "\n";
    return all + buffer_;
  }

  void interrupt() { send(SIGINT); }
  void send(int signal_number) { ::kill(pid_, signal_number); }

 private:
  pid_t pid_ = -1;
  int read_end_ = -1;
  bool exited_ = false;
  std::string buffer_;
  std::vector<std::string> lines_;
};

class RealLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    root_path_ = fs::canonical(root_.path());
    fs::create_directories(root_path_ / "bin");
    fs::create_directories(root_path_ / "home");
    browser_log_ = root_path_ / "browser.log";
    // The stand-in browser only writes down what it was asked to open.
    write_file(root_path_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + browser_log_.string() + "'\n");
    // The script needs the execute permission, or the search along PATH would pass over it and
    // could reach the system's own xdg-open. It appends one line per argument, so a second opening
    // or an extra argument would show in the log.
    fs::permissions(root_path_ / "bin" / "xdg-open", fs::perms::owner_all);
  }

  // The test's own environment, without a display, with the stand-in browser
  // first on PATH and a home of its own.
  std::vector<std::string> environment() const {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      // PATH and HOME are dropped here and added again below, which avoids two entries of the same
      // name. The other names stay unset, so the tester's display and data directory do not reach
      // the program.
      if (name == "PATH" || name == "HOME" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
          name == "CORVANTHEL_DATA_DIRECTORY" || name == "XDG_DATA_HOME") {
        continue;
      }
      result.push_back(text);
    }
    const char* path = std::getenv("PATH");
    result.push_back("PATH=" + (root_path_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    result.push_back("HOME=" + (root_path_ / "home").string());
    return result;
  }

  TemporaryDirectory root_;
  fs::path root_path_;
  fs::path browser_log_;
};

// Every profile database was closed: SQLite leaves no journal beside a
// closed one. (The web engine keeps its own files under webview/.)
void expect_every_database_closed(const fs::path& data) {
  // Written with explicit iterators because the skipping has to be asked of the iterator itself,
  // before it moves on. The loop goes down into each profile's directory but not into webview.
  for (auto entry = fs::recursive_directory_iterator(data); entry != fs::recursive_directory_iterator(); ++entry) {
    if (entry->path().filename() == "webview") {
      entry.disable_recursion_pending();
      continue;
    }
    const std::string name = entry->path().filename().string();
    EXPECT_FALSE(name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal")) << entry->path();
  }
}

TEST_F(RealLauncher, BrowserModeServesUntilCtrlCThenStopsInOrder) {
  // The accent in the name takes a path outside ASCII through the command line, the file system
  // and the message on standard error.
  const fs::path data = root_path_ / "données";
  Launcher launcher({"--browser", "--data-dir", data.string()}, environment());
  const std::optional<std::string> opened = launcher.line_starting_with("Corvanthel est ouvert sur ", 30s);
  ASSERT_TRUE(opened) << launcher.rest_of_standard_error();
  const std::string prefix = "Corvanthel est ouvert sur http://127.0.0.1:";
  const std::string suffix = "/ (Ctrl+C pour arrêter).";
  ASSERT_EQ(opened->rfind(prefix, 0), 0u) << *opened;
  // The size is checked first because the next line subtracts the suffix's length from it; on a
  // shorter text the unsigned result would wrap round. It also makes sure something stands between
  // the two parts.
  ASSERT_GT(opened->size(), prefix.size() + suffix.size());
  ASSERT_EQ(opened->substr(opened->size() - suffix.size()), suffix);
  // stoi stops at the first character that is not a digit, so `8021/ (Ctrl+C` gives 8021. The port
  // is read from the line and not assumed, since the program may have had to fall back to another.
  const int port = std::stoi(opened->substr(prefix.size()));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  EXPECT_TRUE(answers_health(port));
  httplib::Client client("127.0.0.1", port);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("0.16.0"), std::string::npos);
  // The list of profiles opens every profile's database, which the stop must close.
  auto profiles = client.Get("/api/profiles");
  ASSERT_TRUE(profiles);
  EXPECT_EQ(profiles->status, 200);
  EXPECT_NE(profiles->body.find("\"name\":\"Mon arbre\""), std::string::npos) << profiles->body;

  // The browser was asked for the server's address.
  for (int i = 0; i < 100 && read_file(browser_log_).empty(); ++i) std::this_thread::sleep_for(20ms);
  // The loop above waited up to 100 × 20 ms, that is 2 s, as the browser runs on its own. The
  // exact match also shows that it was opened once, with the address as its sole argument.
  EXPECT_EQ(read_file(browser_log_), url + "\n");

  launcher.interrupt();
  const std::optional<int> status = launcher.wait(15s);
  ASSERT_TRUE(status) << "still running after Ctrl+C";
  EXPECT_EQ(*status, 0);
  // Read after the exit, so the stream has ended and the text is complete; a late error message
  // would be in it.
  const std::string written = launcher.rest_of_standard_error();
  EXPECT_NE(written.find("Données : " + data.string() + "\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("Erreur"), std::string::npos) << written;
  EXPECT_FALSE(answers_health(port));
  EXPECT_TRUE(fs::exists(data / "profiles.sqlite3"));
  expect_every_database_closed(data);
}

TEST_F(RealLauncher, BrowserModeStopsInOrderOnEachStoppingSignal) {
  const std::pair<const char*, int> signals[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  for (const auto& [name, signal_number] : signals) {
    SCOPED_TRACE(name);
    // Each signal gets a data directory of its own, so what one run leaves cannot hide or cause a
    // failure in the next.
    const fs::path data = root_path_ / name;
    Launcher launcher({"--browser", "--data-dir", data.string()}, environment());
    const std::optional<std::string> opened = launcher.line_starting_with("Corvanthel est ouvert sur ", 30s);
    ASSERT_TRUE(opened) << launcher.rest_of_standard_error();
    const int port = std::stoi(opened->substr(std::string("Corvanthel est ouvert sur http://127.0.0.1:").size()));
    ASSERT_TRUE(answers_health(port));
    launcher.send(signal_number);
    // In browser mode a stop by signal is a normal end with status 0. In window mode the launcher
    // ends by the signal itself, which the next test expects as 128 plus its number.
    EXPECT_EQ(launcher.wait(15s), std::optional<int>(0));
    const std::string written = launcher.rest_of_standard_error();
    EXPECT_EQ(written.find("Erreur"), std::string::npos) << written;
    EXPECT_FALSE(answers_health(port));
    expect_every_database_closed(data);
  }
}

// The window closes, the server stops in order, and the launcher ends by the
// signal it was sent.
TEST_F(RealLauncher, WindowModeClosesTheWindowAndStopsInOrderOnEachStoppingSignal) {
  const std::pair<const char*, int> signals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  for (const auto& [name, signal_number] : signals) {
    SCOPED_TRACE(name);
    const fs::path data = root_path_ / name;
    std::vector<std::string> env;
    for (const std::string& entry : environment()) {
      // Qt settings of the tester's session are left out, so that the platform and the engine's
      // options are the ones set just below.
      if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("QTWEBENGINE_", 0) != 0) env.push_back(entry);
    }
    // A window without a display; the engine's sandbox refuses root, as in CI.
    env.push_back("QT_QPA_PLATFORM=offscreen");
    if (::geteuid() == 0) env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    Launcher launcher({"--data-dir", data.string()}, env);
    ASSERT_TRUE(launcher.line_starting_with("Données : ", 30s)) << launcher.rest_of_standard_error();
    // The window makes its web storage once it catches the stopping signals.
    bool shown = false;
    // Up to 1500 × 20 ms, that is 30 s, for the folder to appear. A signal sent before the window
    // catches it would not exercise the orderly closing that this test is about.
    for (int i = 0; i < 1500 && !shown; ++i) {
      shown = fs::is_directory(data / "webview");
      if (!shown) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(shown) << launcher.rest_of_standard_error();
    launcher.send(signal_number);
    const std::optional<int> status = launcher.wait(30s);
    ASSERT_TRUE(status) << "still running after " << name;
    // 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
    EXPECT_EQ(*status, 128 + signal_number);
    const std::string written = launcher.rest_of_standard_error();
    EXPECT_EQ(written.find("Erreur"), std::string::npos) << written;
    expect_every_database_closed(data);
  }
}

namespace launcher_profiles {

// The request must have had an answer, which callers check first, because the body is read without
// a test. A body that does not parse is recorded as a failure and gives an empty value: an
// assertion cannot be used in a function that returns something.
corvanthel::http::JsonValue json_of(const httplib::Result& result) {
  auto parsed = corvanthel::http::parse_json(result->body);
  EXPECT_TRUE(parsed) << result->body;
  return parsed ? *parsed : corvanthel::http::JsonValue();
}

// A missing key or a value of another type gives an empty text, so the caller's comparison fails
// and the test goes on to report it.
std::string text_of(const corvanthel::http::JsonValue& value, std::string_view key) {
  const corvanthel::http::JsonValue* found = value.find(key);
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

// -1 marks a missing or unfit value, which no count of persons can be, whereas 0 is a real answer
// for an empty profile.
std::int64_t integer_of(const corvanthel::http::JsonValue& value, std::string_view key) {
  const corvanthel::http::JsonValue* found = value.find(key);
  return found != nullptr && found->is_integer() ? found->as_integer() : -1;
}

}  // namespace launcher_profiles

TEST_F(RealLauncher, ProfilesGoThroughImportAndExportAndTheStopClosesTheirDatabases) {
  using namespace launcher_profiles;
  const fs::path data = root_path_ / "data";
  Launcher launcher({"--browser", "--data-dir", data.string()}, environment());
  const std::optional<std::string> opened = launcher.line_starting_with("Corvanthel est ouvert sur ", 30s);
  ASSERT_TRUE(opened) << launcher.rest_of_standard_error();
  const std::string prefix = "Corvanthel est ouvert sur http://127.0.0.1:";
  const int port = std::stoi(opened->substr(prefix.size()));
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  // Bodies are kept as they were sent, since the exported files are handed back to the import byte
  // for byte.
  client.set_decompress(false);

  // The name is placed in the JSON text without escaping, so it must hold no quote or backslash.
  // Without an answer the identifier is empty.
  const auto create = [&client](const std::string& name) {
    auto answer = client.Post("/api/profiles", "{\"name\": \"" + name + "\"}", "application/json");
    EXPECT_TRUE(answer && answer->status == 201) << (answer ? answer->body : "no answer");
    return answer ? text_of(json_of(answer), "identifier") : std::string();
  };
  const auto import = [&client](const std::string& identifier, const std::string& content, const std::string& name) {
    httplib::MultipartFormDataItems items{{"gedcom", content, name, "application/octet-stream"}};
    auto answer = client.Post("/api/profiles/" + identifier + "/import/gedcom", items);
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    return answer ? integer_of(json_of(answer), "persons") : -1;
  };
  // The return type is written out because the branches return an int and a 64-bit integer, which
  // deduction would refuse. -1 also means that no profile of that identifier is listed.
  const auto person_count = [&client](const std::string& identifier) -> std::int64_t {
    auto answer = client.Get("/api/profiles");
    if (!answer) return -1;
    const corvanthel::http::JsonValue listed = json_of(answer);
    for (const corvanthel::http::JsonValue& entry : listed.as_array()) {
      if (text_of(entry, "identifier") == identifier) return integer_of(entry, "person_count");
    }
    return -1;
  };

  const fs::path shared = fs::path(CORVANTHEL_TEST_DATA_DIR) / "gedcom";
  // Each source file adds three profiles in this order: its copy through ged, its copy through
  // zip, then the source itself. The first entry is thus a copy and the last is the source of the
  // last file, and these are the two that are renamed and deleted below.
  std::vector<std::string> made;
  for (const std::string name : {"gramps-sample.ged", "royal.ged", "torture-551.zip"}) {
    SCOPED_TRACE(name);
    const std::string source = create("Source " + name);
    const std::int64_t persons = import(source, read_file(shared / name), name);
    ASSERT_GT(persons, 0);
    EXPECT_EQ(person_count(source), persons);
    // The round trip: what a source exports is imported into a new profile, which must hold as
    // many persons. The count is compared twice, from the import's answer and from the list of
    // profiles, so a wrong total in either one shows.
    for (const std::string format : {"ged", "zip"}) {
      auto exported = client.Get("/api/profiles/" + source + "/export/gedcom?format=" + format);
      ASSERT_TRUE(exported && exported->status == 200);
      const std::string copy = create("Copie " + format + " " + name);
      EXPECT_EQ(import(copy, exported->body, "export." + format), persons) << format;
      EXPECT_EQ(person_count(copy), persons) << format;
      made.push_back(copy);
    }
    made.push_back(source);
  }

  auto renamed = client.Put("/api/profiles/" + made.front(), "{\"name\": \"Arbre renommé\"}", "application/json");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->status, 200);
  EXPECT_EQ(text_of(json_of(renamed), "name"), "Arbre renommé");
  auto deleted = client.Delete("/api/profiles/" + made.back());
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  // The profile's folder must go while the server is still running, so its database cannot simply
  // be left for the final stop.
  EXPECT_FALSE(fs::exists(data / "profiles" / made.back()));
  EXPECT_EQ(person_count(made.back()), -1);

  launcher.interrupt();
  const std::optional<int> status = launcher.wait(30s);
  ASSERT_TRUE(status) << "still running after Ctrl+C";
  EXPECT_EQ(*status, 0);
  const std::string written = launcher.rest_of_standard_error();
  EXPECT_EQ(written.find("Erreur"), std::string::npos) << written;
  // Every profile database was closed: SQLite leaves no journal beside a closed one.
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal")) << entry.path();
  }
}

// The desktop port is held by the test itself from before the launcher starts
// to its end: another program that holds it a moment and lets it go (another
// launcher) cannot make the fallback happen or not. While another program
// holds it, the test waits for it.
TEST_F(RealLauncher, FallsBackToAPortOfTheSystemWhenTheDesktopPortIsTaken) {
  std::optional<Socket> holder;
  // At most 600 × 100 ms, that is one minute. The socket of a failed attempt is closed at the end
  // of its turn, so nothing half bound stays between two tries.
  for (int attempt = 0; attempt < 600 && !holder; ++attempt) {
    Socket socket;
    if (socket.bind(desktop::DESKTOP_PORT) && socket.listen()) {
      holder.emplace(std::move(socket));
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  if (!holder) GTEST_SKIP() << "port 8021 stayed held by another program for a whole minute";
  Launcher launcher({"--browser", "--data-dir", (root_path_ / "data").string()}, environment());
  // This line comes before the one with the address, and the two calls must follow that order.
  const std::optional<std::string> fallback = launcher.line_starting_with("Port 8021 occupé, utilisation du port ", 30s);
  ASSERT_TRUE(fallback) << launcher.rest_of_standard_error();
  const int port = std::stoi(fallback->substr(std::string("Port 8021 occupé, utilisation du port ").size()));
  EXPECT_EQ(*fallback, "Port 8021 occupé, utilisation du port " + std::to_string(port) +
                           " (préférences de la fenêtre non retrouvées).");
  const std::optional<std::string> opened = launcher.line_starting_with("Corvanthel est ouvert sur ", 30s);
  ASSERT_TRUE(opened);
  // The address shown to the user must name the new port, the same as in the fallback line.
  EXPECT_EQ(*opened, "Corvanthel est ouvert sur http://127.0.0.1:" + std::to_string(port) + "/ (Ctrl+C pour arrêter).");
  EXPECT_TRUE(answers_health(port));
  launcher.interrupt();
  EXPECT_EQ(launcher.wait(15s), std::optional<int>(0));
}

TEST_F(RealLauncher, RunsWithoutAnyStandardErrorStream) {
  Launcher launcher({"--browser", "--data-dir", (root_path_ / "data").string()}, environment(),
                    /*with_standard_error=*/false);
  // Only the stand-in browser learns the address.
  for (int i = 0; i < 1500 && read_file(browser_log_).empty(); ++i) std::this_thread::sleep_for(20ms);
  const std::string url = read_file(browser_log_);
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
  EXPECT_TRUE(answers_health(port));
  launcher.interrupt();
  EXPECT_EQ(launcher.wait(15s), std::optional<int>(0));
}

// The web engine ends the process at once for root; the window phase fails
// with an error instead, and the server stops in order.
TEST_F(RealLauncher, WindowRefusedToRootUnlessTheSandboxIsOffStopsTheServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root meets this refusal";
  const fs::path data = root_path_ / "data";
  std::vector<std::string> env;
  for (const std::string& entry : environment()) {
    // A setting that turns the sandbox off, inherited from the tester, would lift the very refusal
    // this test expects.
    if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("QTWEBENGINE_", 0) != 0) env.push_back(entry);
  }
  env.push_back("QT_QPA_PLATFORM=offscreen");
  Launcher launcher({"--data-dir", data.string()}, env);
  const std::optional<int> status = launcher.wait(30s);
  ASSERT_TRUE(status);
  // Status 1 and not 128 plus a signal: the program has to end through its own error path, not be
  // aborted by the engine.
  EXPECT_EQ(*status, 1);
  const std::string written = launcher.rest_of_standard_error();
  EXPECT_NE(written.find("refuse de fonctionner pour l'administrateur (root)"), std::string::npos) << written;
}

TEST_F(RealLauncher, DataDirectoryThatIsAFileEndsWithOneBeforeAnyServer) {
  write_file(root_path_ / "a-file", "in the way");
  struct Case {
    const char* name;
    fs::path directory;
    std::string reason;
  } cases[] = {{"the directory is a file", root_path_ / "a-file", "un fichier qui n'est pas un répertoire porte ce nom"},
               {"inside a file", root_path_ / "a-file" / "profils", "un élément du chemin n'est pas un répertoire"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launcher launcher({"--browser", "--data-dir", c.directory.string()}, environment());
    const std::optional<int> status = launcher.wait(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    // The whole output is this one line, so nothing else was announced, neither the data directory
    // nor an address. The log checked after the loop shows that no browser was opened either.
    EXPECT_EQ(launcher.rest_of_standard_error(),
              "Impossible d'utiliser le répertoire de données " + c.directory.string() + " : " + c.reason + ".\n");
  }
  EXPECT_TRUE(read_file(browser_log_).empty());
}

// A read-only file system, made for the launcher alone in a mount namespace
// of its own (which needs the right to mount: without it the case is skipped).
TEST_F(RealLauncher, DataDirectoryOnAReadOnlyFileSystemEndsWithOne) {
  const fs::path frozen = root_path_ / "frozen";
  fs::create_directories(frozen);
  // The folder is first mounted onto itself, because only a mount can be made read-only; the
  // second command then changes that mount and leaves the rest of the file system writable.
  const std::string mount = "mount --bind '" + frozen.string() + "' '" + frozen.string() + "' && mount -o remount,bind,ro '" +
                            frozen.string() + "' '" + frozen.string() + "'";
  // A trial run in a namespace that ends with its shell. It tells beforehand whether mounting is
  // allowed, so a missing right gives a skipped test and not a false failure of the launcher.
  if (std::system(("unshare -m sh -c \"" + mount + "\" 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no mount namespace can be made here (unshare -m needs the right to mount)";
  }
  // The first directory exists but cannot be written to, and the second cannot even be created.
  // Both must give the same reason.
  for (const fs::path& directory : {frozen, frozen / "profils"}) {
    SCOPED_TRACE(directory.string());
    // After the script, `sh -c` takes the program as $0 and the directory as $1, so the paths need
    // no further quoting. exec replaces the shell with the launcher, so the exit status that
    // wait() reads is the launcher's own.
    Launcher launcher({"-m", "sh", "-c", mount + " && exec \"$0\" --browser --data-dir \"$1\"",
                       CORVANTHEL_DESKTOP_PROGRAM, directory.string()},
                      environment(), /*with_standard_error=*/true, /*program=*/"/usr/bin/unshare");
    const std::optional<int> status = launcher.wait(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(launcher.rest_of_standard_error(), "Impossible d'utiliser le répertoire de données " + directory.string() +
                                                     " : système de fichiers en lecture seule.\n");
  }
  EXPECT_TRUE(fs::is_empty(frozen));
}

TEST_F(RealLauncher, ExitStatusesOfTheCommandLine) {
  // Help is a normal end, while a command line that is refused ends with 2, apart from the 1 used
  // for failures of the start.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
  } cases[] = {{"help", {"--help"}, 0}, {"unknown argument", {"--nope"}, 2}, {"missing value", {"--data-dir"}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launcher launcher(c.arguments, environment());
    const std::optional<int> status = launcher.wait(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
  }
  // HOME points to this folder and no data directory is named, so the default would appear under
  // it. Its absence shows that all three runs ended before any directory was made.
  EXPECT_FALSE(fs::exists(root_path_ / "home" / ".local"));
}

// Qt itself would end the process at once, leaving the server unstopped: the
// window phase fails with an error instead, and the stop runs.
TEST_F(RealLauncher, WindowWithoutAUsableDisplayStopsTheServerAndEndsWithOne) {
  struct Case {
    const char* name;
    std::optional<std::string> display;
    std::string message;
  } cases[] = {
      {"no display named", std::nullopt, "Aucun affichage disponible pour la fenêtre ; lancez le programme avec --browser."},
      {"a display that does not answer", ":4093", "L'affichage ne répond pas ; lancez le programme avec --browser."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = root_path_ / "data";
    std::vector<std::string> env = environment();
    // A platform chosen in the tester's environment, such as offscreen, would need no display and
    // the expected failure would not happen.
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const std::string& entry) { return entry.rfind("QT_QPA_PLATFORM=", 0) == 0; }),
              env.end());
    // environment() has already removed DISPLAY, so without this line the program finds none at
    // all. The two cases have different messages: no display is named, or the one named does not
    // answer.
    if (c.display) env.push_back("DISPLAY=" + *c.display);
    Launcher launcher({"--data-dir", data.string()}, env);
    const std::optional<int> status = launcher.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const std::string written = launcher.rest_of_standard_error();
    // This line shows that the start went past the data directory before the window failed, so
    // there was something to stop. The absence of write-ahead logs below then shows that the
    // databases were closed in spite of the error.
    EXPECT_NE(written.find("Données : " + data.string()), std::string::npos) << written;
    EXPECT_NE(written.find(c.message), std::string::npos) << written;
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with("-wal")) << entry.path();
    }
  }
}

}  // namespace
