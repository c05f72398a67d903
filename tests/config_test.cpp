/*
 * Checks how server and storage settings are read from environment variables: the defaults, the
 * values taken as they stand, the spellings of a port that are accepted, and the exact text of the
 * errors for the others. Each case sets or unsets its variables through its own ScopedEnvironment
 * and then calls the loader, which has to come second because it reads the environment when
 * called. SCOPED_TRACE names the failing row of a table.
 */
#include "corvanthel/config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corvanthel/support/errors.hpp"
#include "scoped_environment.hpp"

namespace config = corvanthel::config;
using corvanthel::support::ValueError;
using corvanthel::testing::ScopedEnvironment;

TEST(ServerSettings, DefaultsWhenNothingIsSet) {
  ScopedEnvironment environment;
  // Unset by hand, since the shell that runs the tests may have these variables set and would hide
  // the defaults.
  environment.unset("CORVANTHEL_HOST");
  environment.unset("CORVANTHEL_PORT");
  const config::ServerSettings settings = config::load_settings_from_environment();
  EXPECT_EQ(settings.host, "127.0.0.1");
  EXPECT_EQ(settings.port, 8020);
  // Ties the loader's defaults to those of a default-constructed ServerSettings, so the two cannot
  // drift apart.
  EXPECT_EQ(settings, config::ServerSettings{});
}

TEST(ServerSettings, HostIsTakenAsGivenEvenEmpty) {
  struct Case {
    const char* name;
    std::string value;
  } cases[] = {{"empty", ""}, {"untrimmed", " example.org "}, {"name", "localhost"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment environment;
    environment.set("CORVANTHEL_HOST", c.value);
    environment.unset("CORVANTHEL_PORT");
    EXPECT_EQ(config::load_settings_from_environment().host, c.value);
  }
}

// Blanks around the number, a plus sign, leading zeros and single underscores between digits are
// accepted. The number is read as decimal whatever its zeros: "+08080" gives 8080.
TEST(ServerSettings, ReadsPortsWithinRange) {
  struct Case {
    const char* name;
    const char* value;
    int port;
  } cases[] = {{"blanks around", " 8021 ", 8021}, {"lowest", "1", 1},
               {"highest", "65535", 65535},       {"leading sign and zeros", "+08080", 8080},
               {"tab and line feed", "\t80\n", 80}, {"digit separator", "8_021", 8021}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment environment;
    environment.unset("CORVANTHEL_HOST");
    environment.set("CORVANTHEL_PORT", c.value);
    EXPECT_EQ(config::load_settings_from_environment().port, c.port);
  }
}

// The message shows the number as parsed, not the text given: "-0" is reported as 0. The
// thirty-digit row must come back with all its digits, so a parser that overflows or clamps would
// fail it.
TEST(ServerSettings, RefusesPortsOutOfRangeNamingTheNumber) {
  struct Case {
    const char* name;
    const char* value;
    const char* message;
  } cases[] = {{"just above", "65536", "CORVANTHEL_PORT out of range: 65536"},
               {"zero", "0", "CORVANTHEL_PORT out of range: 0"},
               {"negative", "-5", "CORVANTHEL_PORT out of range: -5"},
               {"negative zero", "-0", "CORVANTHEL_PORT out of range: 0"},
               {"beyond any integer type", "123456789012345678901234567890",
                "CORVANTHEL_PORT out of range: 123456789012345678901234567890"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment environment;
    environment.set("CORVANTHEL_PORT", c.value);
    try {
      config::load_settings_from_environment();
      // Reached only when the loader returns without throwing. It records a failure and throws
      // nothing, so the catch below cannot swallow it; an exception of another type leaves the
      // test and fails it too.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// An empty or blank port is an error, not a request for the default 8020. The message quotes the
// text before trimming, so two blanks show as '  ', and a line feed is written as a backslash and
// an n, which keeps the message on one line.
TEST(ServerSettings, RefusesPortsThatAreNoIntegersNamingTheVariable) {
  struct Case {
    const char* name;
    const char* value;
    const char* quoted;
  } cases[] = {{"empty", "", "''"},           {"blank", "  ", "'  '"},
               {"fraction", "80.5", "'80.5'"}, {"letters", "abc", "'abc'"},
               {"hexadecimal", "0x50", "'0x50'"}, {"two signs", "+-80", "'+-80'"},
               {"separator at the end", "80_", "'80_'"}, {"double separator", "8__0", "'8__0'"},
               {"inner blank", "80 21", "'80 21'"}, {"line feed inside", "80\n1", "'80\\n1'"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment environment;
    environment.set("CORVANTHEL_PORT", c.value);
    try {
      config::load_settings_from_environment();
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), std::string("CORVANTHEL_PORT n'est pas un nombre entier : ") + c.quoted);
    }
  }
}

TEST(StorageSettings, DataDirectoryFromTheEnvironmentUnchanged) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {{"unset", std::nullopt, "data"},
               {"empty counts as unset", "", "data"},
               {"tilde kept", "~/genealogy", "~/genealogy"},
               {"blanks kept", " trees ", " trees "},
               {"absolute", "/srv/trees", "/srv/trees"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment environment;
    // The optional goes in as it is, so one call serves both the unset row and those with a value.
    environment.assign("CORVANTHEL_DATA_DIRECTORY", c.value);
    // Paths compare by their text, so the tilde row fails if the loader expands it to a home
    // directory, and none of these directories has to exist.
    EXPECT_EQ(config::load_storage_settings_from_environment().data_directory, std::filesystem::path(c.expected));
  }
}

TEST(StorageSettings, ComparedByValue) {
  EXPECT_EQ(config::StorageSettings{"/a/b"}, config::StorageSettings{"/a/b"});
  EXPECT_NE(config::StorageSettings{"/a/b"}, config::StorageSettings{"/a/c"});
  EXPECT_EQ(config::StorageSettings{}.data_directory, std::filesystem::path("data"));
}
