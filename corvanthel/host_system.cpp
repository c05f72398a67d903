#include "corvanthel/host_system.hpp"

#include <stdexcept>

#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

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
  return "";
}

namespace detail {

std::string reported_system_name() {
#if defined(_WIN32)
  return "Windows";
#else
  struct utsname identification {};
  if (::uname(&identification) != 0) return "";
  return identification.sysname;
#endif
}

HostSystem host_system_named(std::string_view name) {
  for (const auto& [platform_name, system] : PLATFORM_NAMES) {
    if (platform_name == name) return system;
  }
  throw std::runtime_error("Système non pris en charge : " + std::string(name));
}

}  // namespace detail

HostSystem detect_host_system() { return detail::host_system_named(detail::reported_system_name()); }

}  // namespace corvanthel::host_system
