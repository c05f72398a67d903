/*
 * Hands the launcher's address to a program of the system, then holds the calling thread until a
 * stopping signal arrives. The program is spawned first; the wait then puts its own handler on
 * STOP_SIGNALS, polls the flag this handler sets, and restores the former handlers before it
 * returns. A failed spawn does not end the wait, since the printed address can still be opened by
 * hand.
 */
#include "corvanthel/desktop/browser.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <csignal>
#include <cstddef>
#include <iterator>
#include <stdexcept>

#include "corvanthel/desktop/report.hpp"
#include "corvanthel/desktop/window_settings.hpp"

extern char** environ;

namespace corvanthel::desktop {
namespace {

volatile std::sig_atomic_t browser_interrupted = 0;
extern "C" void on_browser_interrupt(int) { browser_interrupted = 1; }

}  // namespace

namespace detail {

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
  // The pointers refer to the strings of command, which outlive the call; the null ends the list.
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
  // An ignored signal stays ignored across an exec, unlike a caught one, which returns to its
  // default.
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

void wait_in_browser(const std::string& url, HostSystem system) {
  const std::optional<int> child = detail::spawn(detail::browser_command(system, url));

  struct sigaction handler {};
  handler.sa_handler = on_browser_interrupt;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = 0;  // no SA_RESTART: the sleep below wakes at once
  // Cleared before the handlers go in, so that a signal caught from then on is not wiped out.
  browser_interrupted = 0;
  struct sigaction previous[std::size(STOP_SIGNALS)] {};
  for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) ::sigaction(STOP_SIGNALS[i], &handler, &previous[i]);
  // Said once the stopping signals are caught: from this line on, they stop
  // the launcher in order.
  report("Corvanthel est ouvert sur " + url + " (Ctrl+C pour arrêter).");
  // No child counts as already reaped, so the empty optional is not dereferenced below.
  bool reaped = !child.has_value();
  while (!browser_interrupted) {
    timespec step{1, 0};
    ::nanosleep(&step, nullptr);
    // waitpid gives 0 while the child runs; its id or -1 ends the polling, so a finished child
    // does not stay a zombie during a long wait.
    if (!reaped && ::waitpid(*child, nullptr, WNOHANG) != 0) reaped = true;
  }
  for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) ::sigaction(STOP_SIGNALS[i], &previous[i], nullptr);
  // Without blocking again: a child still running must not delay the stop.
  if (!reaped) ::waitpid(*child, nullptr, WNOHANG);
}

}  // namespace corvanthel::desktop
