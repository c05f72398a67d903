// The operating systems the desktop program supports, and which one the
// current process runs on. The launcher asks once at start-up and passes the
// answer on (default data directory, window backend, icon and environment).
// No state; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace corvanthel::host_system {

enum class HostSystem { LINUX, WINDOWS, MACOS };

// "linux", "windows", "macos".
std::string_view value_of(HostSystem system);

// From the name a system reports for itself to the member; names compared
// exactly, case included.
inline constexpr std::array<std::pair<std::string_view, HostSystem>, 3> PLATFORM_NAMES{{
    {"Linux", HostSystem::LINUX},
    {"Windows", HostSystem::WINDOWS},
    {"Darwin", HostSystem::MACOS},
}};

// The running system. Throws std::runtime_error "Système non pris en charge : "
// followed by the reported name for any other system, and "Système non
// identifié : <reason>." (the system's reason in French) when the system
// cannot tell its name.
HostSystem detect_host_system();

namespace detail {

// The system's own name: the kernel name of uname() on POSIX systems,
// "Windows" on Windows; std::system_error carrying the system's error when
// it cannot tell.
std::string reported_system_name();

// detect_host_system with the name read by `read_name`, which may fail with
// std::system_error.
HostSystem detect_with(std::string (*read_name)());

// detect_host_system for a given reported name.
HostSystem host_system_named(std::string_view name);

}  // namespace detail

}  // namespace corvanthel::host_system
