#include "corvanthel/desktop.hpp"

#include <cxxabi.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <typeinfo>

#include "corvanthel/support/file_descriptors.hpp"

namespace corvanthel::desktop {
namespace fs = std::filesystem;

namespace {

// The name of an exception's type as the user may read it ("std::runtime_error").
std::string kind_of(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

}  // namespace

void main(const std::vector<std::string>& arguments, const WindowOpener& open_window) {
  const CommandLine command_line = build_parser().parse(arguments);
  // As servers do: every descriptor the system allows, so that the open
  // profiles sized to that limit serve many trees without refusals.
  support::raise_descriptor_limit();
  const HostSystem system = host_system::detect_host_system();
  const fs::path data_directory = resolve_data_directory(command_line.data_dir, system);
  // The window's environment is settled before any other thread exists.
  if (!command_line.browser) prepare_window_environment(system);
  // DESKTOP_PORT, or a port of the system when another program holds it at
  // the moment of the bind (announced then).
  BackgroundServer server(data_directory, DESKTOP_PORT, TakenPort::FALL_BACK);
  server.start();
  report("Données : " + data_directory.string());
  try {
    if (command_line.browser) {
      wait_in_browser(server.url(), system);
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
  int stop_signal = SIGINT;
  try {
    main(arguments, open_window);
  } catch (const SystemExit& exit) {
    status = exit.status();
  } catch (const Interrupted& stop) {
    interrupted = true;
    stop_signal = stop.signal_number();
    status = 128 + stop_signal;
  } catch (const LaunchError& error) {
    report(error.what());
    status = 1;
  } catch (const std::exception& error) {
    report(kind_of(error) + ": " + error.what());
    status = 1;
  } catch (...) {
    report("erreur inconnue");
    status = 1;
  }
  std::cout.flush();
  if (interrupted) {
    // End by the signal that stopped the window, as the user or the session
    // asked.
    std::signal(stop_signal, SIG_DFL);
    ::raise(stop_signal);
  }
  if (abandoned_server_threads() > 0) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace corvanthel::desktop
