/*
 * Checks how the name a system reports for itself becomes a HostSystem member, and how failures on
 * that path read. Known names go through host_system_named to a member and on to its lower-case
 * value, while other names must end in a std::runtime_error with an exact French message.
 * detect_with takes the name source as a callable, so a failing source or another system can be
 * played without leaving this machine.
 */
#include "corvanthel/host_system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

using namespace corvanthel::host_system;

TEST(HostSystem, NamesOfTheSupportedSystemsGiveTheirMembers) {
  struct Case {
    const char* name;
    HostSystem system;
    const char* value;
  } cases[] = {{"Linux", HostSystem::LINUX, "linux"},
               {"Windows", HostSystem::WINDOWS, "windows"},
               {"Darwin", HostSystem::MACOS, "macos"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::host_system_named(c.name), c.system);
    EXPECT_EQ(value_of(c.system), c.value);
  }
}

// The name field only labels the trace; reported is what gets looked up. Matching is exact, so
// "linux" is refused although "Linux" is known.
TEST(HostSystem, OtherNamesAreRefusedWithTheReportedName) {
  struct Case {
    const char* name;
    std::string reported;
    std::string message;
  } cases[] = {{"FreeBSD", "FreeBSD", "Système non pris en charge : FreeBSD"},
               {"empty name ends with the blank", "", "Système non pris en charge : "},
               {"case matters", "linux", "Système non pris en charge : linux"},
               {"macOS under its marketing name", "macOS", "Système non pris en charge : macOS"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      detail::host_system_named(c.reported);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(HostSystem, ASystemThatCannotTellItsNameIsRefusedWithTheReason) {
  // std::system_error is itself a std::runtime_error, so the catch below would accept it
  // untranslated too; the exact message is what proves the translation.
  const auto failing = []() -> std::string {
    throw std::system_error(EFAULT, std::generic_category(), "uname");
  };
  try {
    detail::detect_with(failing);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Système non identifié : adresse mémoire invalide.");
  }
  EXPECT_EQ(detail::detect_with([] { return std::string("Darwin"); }), HostSystem::MACOS);
}

// Passes on a Linux host only, since it asks the real system.
TEST(HostSystem, ThisMachineIsLinux) {
  EXPECT_EQ(detail::reported_system_name(), "Linux");
  EXPECT_EQ(detect_host_system(), HostSystem::LINUX);
}
