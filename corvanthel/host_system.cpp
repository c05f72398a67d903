/*
 * Asks the system for its own name and maps it through PLATFORM_NAMES to a HostSystem member. The
 * name comes in through a function pointer, so the mapping and its error messages can be run with
 * any reported name or failure.
 */
#include "corvanthel/host_system.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

#include "corvanthel/support/system_errors.hpp"

namespace corvanthel::host_system {

std::string_view value_of(HostSystem system) {
  switch (system) {
    case HostSystem::LINUX:
      return "linux";
    case HostSystem::WINDOWS:
      return "windows";
    case HostSystem::MACOS:
      return "macos";
  }
  // Reached only for a value outside the three members, such as one made by a cast.
  return "";
}

namespace detail {

std::string reported_system_name() {
#if defined(_WIN32)
  return "Windows";
#else
  struct utsname identification {};
  if (::uname(&identification) != 0) throw std::system_error(errno, std::generic_category(), "uname");
  return identification.sysname;
#endif

#include "corvanthel/support/system_errors.hpp"
}

HostSystem host_system_named(std::string_view name) {
  for (const auto& [platform_name, system] : PLATFORM_NAMES) {
    if (platform_name == name) return system;
  }
  throw std::runtime_error("Système non pris en charge : " + std::string(name));
}

}  // namespace detail

HostSystem detail::detect_with(std::string (*read_name)()) {
  std::string name;
  try {
    name = read_name();
  } catch (const std::system_error& error) {
    // Only a failed read is translated here. The lookup stays outside the try block, so its own
    // message for an unknown name reaches the caller unchanged.
    throw std::runtime_error("Système non identifié : " + support::french_reason(error.code()) + ".");
  }
  return host_system_named(name);
}

HostSystem detect_host_system() { return detail::detect_with(detail::reported_system_name); }

}  // namespace corvanthel::host_system
