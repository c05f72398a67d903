/*
 * Runs ProfileManager against real directories, SQLite databases, threads and descriptor limits.
 * It covers the registry of named profiles, the profiles kept open, deletion, duplication, and the
 * move of a tree from before profiles into the first profile. The fixture gives every test a fresh
 * temporary directory, and the test builds the manager itself, so it can lay out files first or
 * start a second manager over the same data. Answers are checked through the manager and also
 * around it, by listing directories, opening a database on a separate connection or counting the
 * process's descriptors. Failed moves are provoked through a global path that a test sets before
 * the start and clears before it needs moves to work again.
 */
#include "corvanthel/storage/profiles.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "corvanthel/domain/models.hpp"
#include "corvanthel/storage/database.hpp"
#include "corvanthel/storage/files.hpp"
#include "corvanthel/storage/repository.hpp"
#include "corvanthel/storage/sqlite.hpp"
#include "corvanthel/support/errors.hpp"
#include "corvanthel/support/file_descriptors.hpp"
#include "tests/descriptor_limits.hpp"
#include "tests/fixtures/storage.hpp"

// A rename that fails on request, to show what a move that breaks halfway
// leaves behind. std::filesystem::rename reaches it through the C library's
// symbol, which this definition in the test program overrides.
namespace {
// Holds a bare pointer to the test's string, so that string must stay alive until this is set back
// to null. Null means that every rename goes through. It is atomic because rename may be called
// from several threads.
std::atomic<const char*> failing_rename_source{nullptr};
}

extern "C" int rename(const char* from, const char* to) noexcept {
  using Rename = int (*)(const char*, const char*);
  // RTLD_NEXT searches the objects loaded after this one, so it finds the C library's rename. An
  // ordinary lookup could find this very function, which would then call itself without end. The
  // static looks it up once, at the first call.
  static const Rename real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
  const char* failing = failing_rename_source.load();
  // The source path is compared as text, so a test must spell it exactly as the manager does. Only
  // moves out of that one path fail: moving another file back after the failure still works, which
  // the tests of undone moves depend on.
  if (failing != nullptr && std::strcmp(from, failing) == 0) {
    // The caller learns the cause from errno, which std::filesystem::rename turns into the
    // filesystem_error that the tests expect.
    errno = EIO;
    return -1;
  }
  return real(from, to);
}

namespace corvanthel::storage::profiles {
namespace {

namespace fs = std::filesystem;
using domain::models::DomainError;
using corvanthel::support::NotFoundError;

using testing::domain_message;
using testing::entries_of;

std::vector<std::string> names_of(const std::vector<Profile>& profiles) {
  // Keeps the order of the list, so comparing the names also checks the order in which the
  // profiles are listed.
  std::vector<std::string> names;
  for (const auto& profile : profiles) names.push_back(profile.name);
  return names;
}

domain::models::Person person(std::string first_name, std::string last_name) {
  // Sets only the two names and leaves every other field at its default, which is all that tests
  // counting persons need.
  return domain::models::Person(
      domain::models::PersonFields{.first_name = std::move(first_name),
                                   .last_name = std::move(last_name)});
}

class ProfileManagerTest : public ::testing::Test {
 protected:
  // Must stay declared before `data`, because members are initialised in order of declaration and
  // `data` is built from its path.
  testing::TemporaryDirectory temporary;
  // Only the path is set here. The directory does not exist until a manager or a test makes it, so
  // a test can begin from a true first start.
  fs::path data = temporary.path() / "data";

  fs::path directory_of(const Profile& profile) const {
    // Joins the identifier as it stands, without checking its form.
    return data / "profiles" / profile.identifier;
  }
  // A connection to the registry of our own, as another process would have.
  sqlite::Connection registry_connection() const {
    return sqlite::Connection::open((data / "profiles.sqlite3").string());
  }
};

// ---------------------------------------------------------------------------
// Registry

TEST_F(ProfileManagerTest, FirstStartCreatesTheLayoutAndOneEmptyProfile) {
  ProfileManager manager(data);
  // The manager is still open here, so the exact list also shows that no log or journal lies
  // beside the registry.
  EXPECT_EQ(entries_of(data), (std::vector<std::string>{"profiles", "profiles.lock", "profiles.sqlite3"}));
  const std::vector<Profile> profiles = manager.list_profiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].name, "Mon arbre");
  EXPECT_EQ(profiles[0].description, std::nullopt);
  EXPECT_TRUE(domain::models::matches_identifier_pattern(profiles[0].identifier));
  EXPECT_EQ(profiles[0].created_at.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  // The date takes the ten characters 0 to 9, so the separator before the time is at index 10.
  EXPECT_EQ(profiles[0].created_at[10], ' ');
  EXPECT_EQ(entries_of(data / "profiles"), std::vector<std::string>{profiles[0].identifier});
  // Its database made with its schema, and nothing else yet.
  EXPECT_EQ(entries_of(directory_of(profiles[0])), std::vector<std::string>{"corvanthel.sqlite3"});
  // Comes after the directory was listed, because opening a profile adds to its directory, the
  // `files` directory among others.
  EXPECT_EQ(manager.repository(profiles[0].identifier)->count_persons(), 0);
}

TEST_F(ProfileManagerTest, LaterStartKeepsTheRegisteredProfiles) {
  std::string identifier;
  {
    ProfileManager manager(data);
    identifier = manager.create_profile("Branche Martin", "notes").identifier;
    // The first manager is closed and destroyed before the second starts on the same directory, so
    // what the second one lists can only have come from disk.
    manager.close();
  }
  ProfileManager manager(data);
  // Shows too that a later start does not add another "Mon arbre": the first profile is made for
  // an empty registry only.
  EXPECT_EQ(names_of(manager.list_profiles()),
            (std::vector<std::string>{"Mon arbre", "Branche Martin"}));
  EXPECT_EQ(manager.get_profile(identifier).description, "notes");
}

TEST_F(ProfileManagerTest, NamesAreCleanedBeforeTheyAreTestedOrStored) {
  struct Case {
    const char* name;
    std::string given;
    std::string stored;
  };
  // The no-break space is the two bytes C2 A0 in UTF-8. Its literal is cut before "Arbre" because
  // a hexadecimal escape takes every hexadecimal digit that follows, and the A of "Arbre" is one.
  // The last case has 101 characters as given and 100 once cleaned, so it passes only if the
  // length is tested after cleaning.
  const std::vector<Case> cases = {
      {"blanks around and between", "  Arbre   de   famille  ", "Arbre de famille"},
      {"tab and line break inside", "Arbre\tdes\nDurand", "Arbre des Durand"},
      {"no-break spaces", "\xC2\xA0" "Arbre\xC2\xA0\xC2\xA0Leroy", "Arbre Leroy"},
      {"hundred letters beyond ASCII", [] {
         // Each letter takes two bytes in UTF-8, so this name is 100 characters but 200 bytes
         // long. It is accepted only if the limit counts characters.
         std::string text;
         for (int i = 0; i < 100; ++i) text += "\xC3\xA9";
         return text;
       }(),
       [] {
         std::string text;
         for (int i = 0; i < 100; ++i) text += "\xC3\xA9";
         return text;
       }()},
      {"hundred letters and a trailing blank", std::string(100, 'a') + " ", std::string(100, 'a')},
  };
  ProfileManager manager(data);
  // All names go into the same registry, so the stored forms must differ from one another by more
  // than the case of ASCII letters.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Profile created = manager.create_profile(c.given);
    EXPECT_EQ(created.name, c.stored);
    // Read back from the registry as well, so that the cleaned name is known to be the stored one
    // and not just the one answered.
    EXPECT_EQ(manager.get_profile(created.identifier).name, c.stored);
  }
}

TEST_F(ProfileManagerTest, BadNamesAreRefusedAndNothingIsCreated) {
  struct Case {
    const char* name;
    std::string given;
    std::string message;
  };
  // The messages quote the name after cleaning: "  mon  arbre " is reported as "mon arbre". The
  // name of 101 letters is the shortest one that is too long, next to the 100 letters accepted in
  // the test above.
  const std::vector<Case> cases = {
      {"empty", "", "Le nom du profil est obligatoire."},
      {"white space only", "\xC2\xA0\t\n ", "Le nom du profil est obligatoire."},
      {"hundred and one letters", std::string(101, 'a'), "Le nom du profil dépasse 100 caractères."},
      {"same name in capitals", "MON ARBRE", "Un profil s'appelle déjà \"MON ARBRE\"."},
      {"same name in lower case", "  mon  arbre ", "Un profil s'appelle déjà \"mon arbre\"."},
  };
  ProfileManager manager(data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domain_message([&] { manager.create_profile(c.given); }), c.message);
  }
  // What remains is the profile made at the first start, with its directory. A refused name must
  // leave neither a row nor a directory.
  EXPECT_EQ(manager.list_profiles().size(), 1u);
  EXPECT_EQ(entries_of(data / "profiles").size(), 1u);
}

TEST_F(ProfileManagerTest, NameClashIgnoresOnlyTheCaseOfAsciiLetters) {
  ProfileManager manager(data);
  // "Émile" and "émile" differ only in their first letter, which lies outside ASCII and is
  // therefore not folded, so both names can exist. "Mon-arbre" differs from "Mon arbre" by a
  // hyphen, which counts as a difference too.
  manager.create_profile("Émile");
  EXPECT_EQ(manager.create_profile("émile").name, "émile");
  EXPECT_EQ(manager.create_profile("Mon-arbre").name, "Mon-arbre");
}

TEST_F(ProfileManagerTest, DescriptionsAreTrimmedAndBlankOnesStoredAsNone) {
  ProfileManager manager(data);
  EXPECT_EQ(manager.create_profile("Un", std::string("   ")).description, std::nullopt);
  // Only the ends are trimmed. The double blanks inside stay, whereas the cleaning of names would
  // reduce them to one.
  const Profile two = manager.create_profile("Deux", std::string("  notes  de  source "));
  EXPECT_EQ(two.description, "notes  de  source");
  // An absent description on update clears the stored one. It does not mean "leave it as it is",
  // so a caller that only renames must pass the current description again.
  EXPECT_EQ(manager.update_profile(two.identifier, "Deux", std::nullopt).description,
            std::nullopt);
}

TEST_F(ProfileManagerTest, RenamingMayChangeTheCaseOfItsOwnName) {
  ProfileManager manager(data);
  const Profile profile = manager.list_profiles().front();
  // The new name equals the old one but for its case, once the double blank is reduced. The search
  // for a clash must leave out the profile being renamed, or this would be refused as taken by
  // itself.
  const Profile renamed = manager.update_profile(profile.identifier, "MON  ARBRE", "texte");
  EXPECT_EQ(renamed.name, "MON ARBRE");
  EXPECT_EQ(renamed.description, "texte");
  EXPECT_EQ(renamed.identifier, profile.identifier);
  EXPECT_EQ(renamed.created_at, profile.created_at);

  manager.create_profile("Autre");
  // A name held by another profile is still refused, again without regard to ASCII case.
  EXPECT_EQ(domain_message([&] { manager.update_profile(profile.identifier, "autre", std::nullopt); }),
            "Un profil s'appelle déjà \"autre\".");
}

TEST_F(ProfileManagerTest, RenamingReportsBadNameThenUnknownProfileThenTakenName) {
  ProfileManager manager(data);
  // Thirty-two lower-case hexadecimal digits have the form of an identifier, so the refusal below
  // is for a missing profile and not for a malformed text.
  const std::string unknown(32, 'a');
  // Both the name and the identifier are bad here; the name is reported, so it is checked first.
  EXPECT_EQ(domain_message([&] { manager.update_profile(unknown, "   ", std::nullopt); }),
            "Le nom du profil est obligatoire.");
  // The name is taken and the profile unknown: the unknown profile wins over the clash.
  EXPECT_THROW(manager.update_profile(unknown, "Mon arbre", std::nullopt), corvanthel::support::NotFoundError);
}

TEST_F(ProfileManagerTest, GetProfileOfAnyOtherTextIsNotFound) {
  ProfileManager manager(data);
  // No form is checked here: "..", the empty text and "xyz" are simply not in the registry.
  // Opening a profile by such a text gives a domain error instead, as a later test shows.
  for (const std::string text : {"xyz", "..", ""}) {
    SCOPED_TRACE(text);
    try {
      manager.get_profile(text);
      ADD_FAILURE() << "found";
    } catch (const corvanthel::support::NotFoundError& error) {
      // The error's text is the identifier asked for, with nothing around it.
      EXPECT_EQ(std::string(error.what()), text);
    }
  }
}

TEST_F(ProfileManagerTest, ProfilesCreatedInOneSecondAreListedInCreationOrder) {
  // Creation times are kept to the second, so these profiles will mostly share one. The listing
  // therefore needs something finer than the time to keep the order of creation.
  ProfileManager manager(data);
  std::vector<std::string> expected = {"Mon arbre"};
  // Names that would sort otherwise, so that only the creation order explains
  // the listing.
  for (const char* name : {"Zoé", "Alain", "Martin", "Bernard", "Aa"}) {
    manager.create_profile(name);
    expected.push_back(name);
  }
  EXPECT_EQ(names_of(manager.list_profiles()), expected);
}

// ---------------------------------------------------------------------------
// Open profiles

TEST_F(ProfileManagerTest, RepositoryAndFileStoreAreOpenedOnceAndShared) {
  ProfileManager manager(data);
  const Profile profile = manager.list_profiles().front();
  auto repository = manager.repository(profile.identifier);
  // Compares the shared pointers, so this asks for the very same object and not merely for one on
  // the same database.
  EXPECT_EQ(manager.repository(profile.identifier), repository);

  // Once open, the registry is not consulted again: a row removed behind the
  // manager's back does not stop the profile being served.
  registry_connection().execute("DELETE FROM profiles");
  // This is the first request for the store, and the registry row is already gone. It succeeds
  // because opening the repository opened the whole profile, its store included.
  auto store = manager.file_store(profile.identifier);
  EXPECT_EQ(store->directory, directory_of(profile) / "files");
  EXPECT_EQ(manager.file_store(profile.identifier), store);
  EXPECT_TRUE(fs::is_regular_file(directory_of(profile) / "corvanthel.sqlite3"));
  EXPECT_TRUE(fs::is_directory(directory_of(profile) / "files"));
}

TEST_F(ProfileManagerTest, ThreadsOpeningOneProfileAtOnceGetOneRepository) {
  ProfileManager manager(data);
  const std::string identifier = manager.list_profiles().front().identifier;
  constexpr int THREADS = 8;
  // Sized before the threads start, so each one writes its own element without a lock and the
  // vector is never reallocated under them.
  std::vector<std::shared_ptr<repository::FamilyRepository>> seen(THREADS);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      // Each thread counts itself in and then waits until all eight have done so, which makes the
      // first openings overlap. Without this the first thread could finish before the last one
      // starts.
      ++ready;
      while (ready.load() < THREADS) std::this_thread::yield();
      seen[i] = manager.repository(identifier);
    });
  }
  // Joining comes before the reading of `seen`, which is not otherwise synchronised.
  for (auto& thread : threads) thread.join();
  for (const auto& repository : seen) EXPECT_EQ(repository, seen[0]);
}

// A creation or a renaming that was done answers with the profile, even when
// another thread deletes that profile at once: the answer is read under the
// same hold of the lock as the write.
TEST_F(ProfileManagerTest, DoneCreationsAndRenamingsAnswerEvenUnderConcurrentDeletion) {
  ProfileManager manager(data);
  const std::string kept = manager.list_profiles().front().identifier;
  std::atomic<bool> done{false};
  std::thread deleter([&] {
    while (!done) {
      // Works from a fresh list on each pass and spares one profile by its identifier, since its
      // name changes all the time. Sparing it also means that deletion is never refused for
      // touching the last profile.
      for (const Profile& profile : manager.list_profiles()) {
        if (profile.identifier == kept) continue;
        try {
          manager.delete_profile(profile.identifier);
        } catch (const corvanthel::support::NotFoundError&) {
        }
      }
    }
  });
  int created = 0;
  int renamed = 0;
  for (int i = 0; i < 300; ++i) {
    // The number makes each name new, so a failure cannot come from a clash with an earlier round
    // whose profile is still there.
    const std::string name = "Branche " + std::to_string(i);
    try {
      const Profile profile = manager.create_profile(name);
      EXPECT_EQ(profile.name, name);
      ++created;
    } catch (const corvanthel::support::NotFoundError& error) {
      ADD_FAILURE() << "a done creation answered NotFoundError " << error.what();
    }
    const std::string new_name = "Principal " + std::to_string(i);
    try {
      // The answer must carry the name just written. Were it read after the lock is let go, a
      // change by another thread could come between the write and the answer.
      EXPECT_EQ(manager.update_profile(kept, new_name, std::nullopt).name, new_name);
      ++renamed;
    } catch (const corvanthel::support::NotFoundError& error) {
      ADD_FAILURE() << "a done renaming answered NotFoundError " << error.what();
    }
  }
  // Stops the deleting thread, which tests this at the start of each pass, and must come before
  // the join, which would otherwise wait for ever.
  done = true;
  deleter.join();
  EXPECT_EQ(created, 300);
  EXPECT_EQ(renamed, 300);
}

TEST_F(ProfileManagerTest, MalformedIdentifiersAreRefusedBeforeAnyLookup) {
  ProfileManager manager(data);
  const std::string identifier = manager.list_profiles().front().identifier;
  std::string capitals = identifier;
  // toupper is defined only for values of unsigned char and EOF, hence the cast before the call.
  for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string given;
    std::string message;
  };
  // Each text comes close to a real identifier or could act as a path. The line feed appears in
  // the message as a backslash and an n, so an odd identifier cannot break the message over two
  // lines.
  const std::vector<Case> cases = {
      {"capital digits of an existing profile", capitals,
       "Identifiant invalide : '" + capitals + "'"},
      {"thirty-one digits", identifier.substr(1), "Identifiant invalide : '" + identifier.substr(1) + "'"},
      {"parent directory", "..", "Identifiant invalide : '..'"},
      {"trailing line feed", identifier + "\n", "Identifiant invalide : '" + identifier + "\\n'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ways into a profile must refuse the text with the same words.
    EXPECT_EQ(domain_message([&] { manager.repository(c.given); }), c.message);
    EXPECT_EQ(domain_message([&] { manager.file_store(c.given); }), c.message);
  }
}

TEST_F(ProfileManagerTest, UnknownIdentifierIsNotFoundAndCreatesNoDirectory) {
  ProfileManager manager(data);
  // Well formed but absent from the registry, so it passes the check of form and fails at the
  // lookup.
  const std::string unknown = domain::models::generate_identifier();
  EXPECT_THROW(manager.repository(unknown), corvanthel::support::NotFoundError);
  EXPECT_THROW(manager.file_store(unknown), corvanthel::support::NotFoundError);
  // The lookup must come before any directory is made, otherwise each request for an unknown
  // identifier would leave an empty directory behind.
  EXPECT_FALSE(fs::exists(data / "profiles" / unknown));
}

TEST_F(ProfileManagerTest, RegisteredProfileWithoutDirectoryOpensEmpty) {
  ProfileManager manager(data);
  const Profile profile = manager.create_profile("Perdu");
  // The row stays and the directory goes. The registry decides whether a profile exists, so
  // opening it makes the directory, database and store again.
  fs::remove_all(directory_of(profile));
  EXPECT_EQ(manager.repository(profile.identifier)->count_persons(), 0);
  EXPECT_TRUE(fs::is_directory(directory_of(profile) / "files"));
  EXPECT_TRUE(entries_of(directory_of(profile) / "files").empty());
}

TEST_F(ProfileManagerTest, FailedOpeningKeepsNothingAndIsTriedAgainNextTime) {
  ProfileManager manager(data);
  const Profile profile = manager.list_profiles().front();
  fs::create_directories(directory_of(profile));
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before the opening is tried. A plain file in that place keeps the store's directory from being
  // made.
  std::ofstream(directory_of(profile) / "files") << "a file where the store's directory goes";
  // The database itself could be opened, yet the call fails: repository and store open together or
  // not at all.
  EXPECT_THROW(manager.repository(profile.identifier), fs::filesystem_error);
  EXPECT_THROW(manager.file_store(profile.identifier), fs::filesystem_error);

  fs::remove(directory_of(profile) / "files");
  // The same manager is asked again once the obstacle is gone. Had it kept a half-opened profile
  // or remembered the failure, this would not succeed.
  auto repository = manager.repository(profile.identifier);
  EXPECT_EQ(repository->count_persons(), 0);
  EXPECT_EQ(manager.file_store(profile.identifier)->directory, directory_of(profile) / "files");
}

TEST_F(ProfileManagerTest, CloseClosesOpenDatabasesThenTheRegistry) {
  ProfileManager manager(data);
  auto first = manager.repository(manager.list_profiles().front().identifier);
  auto second = manager.repository(manager.create_profile("Deux").identifier);
  manager.close();
  // The caller's pointer keeps the object alive after the close, but not its connection, so use
  // ends in an exception and not in an access to freed memory.
  EXPECT_THROW(first->count_persons(), sqlite::DatabaseError);
  EXPECT_THROW(second->count_persons(), sqlite::DatabaseError);
  EXPECT_ANY_THROW(manager.list_profiles());
}

TEST_F(ProfileManagerTest, CloseWithNothingOpenClosesOnlyTheRegistry) {
  ProfileManager manager(data);
  manager.close();
  EXPECT_ANY_THROW(manager.list_profiles());
}

// ---------------------------------------------------------------------------
// Profiles closed when unused

using Strings = std::vector<std::string>;

// The system's error number behind the failure of `open`, 0 when it does not
// fail.
template <class Open>
int system_error_of(Open&& open) {
  // A refusal can surface from SQLite, with the system's number kept beside its own error, or from
  // a C++ call as a std::system_error. Any other exception passes through and fails the test.
  try {
    open();
  } catch (const sqlite::DatabaseError& error) {
    return error.system_error();
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  return 0;
}

TEST_F(ProfileManagerTest, BeyondTheMostOpenTheLeastRecentlyUsedUnusedProfilesAreClosed) {
  ProfileManager manager(data, OpenProfileLimits{.maximum_open = 3, .idle_time = std::chrono::hours(1)});
  const std::string a = manager.list_profiles().front().identifier;
  const std::string b = manager.create_profile("B").identifier;
  const std::string c = manager.create_profile("C").identifier;
  const std::string d = manager.create_profile("D").identifier;
  const std::string e = manager.create_profile("E").identifier;
  // A is held by a caller, as by a request in flight, from the start.
  const auto held = manager.repository(a);
  // The pointer is dropped at the end of the statement, so B counts as unused from then on. The
  // person added here lets the test recognise B when it is opened again.
  manager.repository(b)->add_person(person("Anne", "Roux"));
  manager.repository(c);
  manager.repository(b);
  EXPECT_EQ(manager.open_profiles(), (Strings{a, b, c}));
  // D makes four: C, used less recently than B, is closed; then E makes B go.
  manager.repository(d);
  EXPECT_EQ(manager.open_profiles(), (Strings{a, b, d}));
  // A is the least recently used by now, but it is held. B is the next candidate and is closed
  // instead.
  manager.repository(e);
  EXPECT_EQ(manager.open_profiles(), (Strings{a, d, e}));
  // Opened again on demand, with what it holds.
  EXPECT_EQ(manager.repository(b)->count_persons(), 1);
  EXPECT_EQ(manager.open_profiles(), (Strings{a, e, b}));
  // The held one was never closed under its caller.
  EXPECT_EQ(manager.repository(a), held);
  EXPECT_EQ(held->count_persons(), 0);
}

TEST_F(ProfileManagerTest, UnusedProfilesNotAskedForDuringTheIdleTimeAreClosed) {
  // An idle time of zero makes every unused profile due at the next call, while the limit of 16
  // stays out of reach, so only idleness can close anything here.
  ProfileManager manager(data, OpenProfileLimits{.maximum_open = 16, .idle_time = std::chrono::seconds(0)});
  const std::string a = manager.list_profiles().front().identifier;
  const std::string b = manager.create_profile("B").identifier;
  const std::string c = manager.create_profile("C").identifier;
  auto in_use = manager.repository(a);
  manager.repository(b);
  manager.repository(c);
  // Asking for C closed B, which nobody held. C itself stays, although it is unused too by now:
  // the profile just asked for is not closed by its own call.
  EXPECT_EQ(manager.open_profiles(), (Strings{a, c}));
  // Given back by its last caller, it goes at the next call.
  in_use.reset();
  manager.repository(b);
  EXPECT_EQ(manager.open_profiles(), Strings{b});
}

// Threads that each hold a repository while they use it, as requests do,
// over more profiles than are kept open: closing the unused ones never
// closes one under its user.
TEST_F(ProfileManagerTest, AProfileInUseIsNeverClosedUnderItsUser) {
  ProfileManager manager(data, OpenProfileLimits{.maximum_open = 2, .idle_time = std::chrono::seconds(0)});
  Strings identifiers;
  // Twelve profiles for two places, so nearly every request finds its profile closed and makes the
  // manager look for others to close.
  for (int i = 0; i < 12; ++i) identifiers.push_back(manager.create_profile("P" + std::to_string(i)).identifier);
  constexpr int THREADS = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 60; ++round) {
        try {
          // The step of 5 per thread spreads the starts: in round 0, thread 0 takes profile 0,
          // thread 1 takes 5, thread 2 takes 10 and thread 3 takes 15 % 12 = 3. The pointer is
          // held to the end of the round, which is what must keep the profile open.
          const auto repository = manager.repository(identifiers[(t * 5 + round) % identifiers.size()]);
          repository->add_person(person("Anne", "Roux"));
          repository->count_persons();
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::int64_t persons = 0;
  for (const std::string& identifier : identifiers) persons += manager.repository(identifier)->count_persons();
  // 8 threads of 60 rounds add one person each, so 480 in all. A write lost by a close in between
  // would show here even if it raised no exception.
  EXPECT_EQ(persons, THREADS * 60);
  EXPECT_LE(manager.open_profiles().size(), 2u);
}

TEST_F(ProfileManagerTest, ProfilesReadOnceEachGiveTheirDescriptorsBack) {
  ProfileManager manager(data);
  // Taken with the manager already open, so it includes the descriptors the registry needs.
  const std::size_t before = testing::open_descriptors().size();
  for (int i = 0; i < 200; ++i) {
    // The repository is released as soon as the count is done, so each profile can be closed when
    // room is needed for later ones.
    manager.repository(manager.create_profile("Profil " + std::to_string(i)).identifier)->count_persons();
  }
  EXPECT_EQ(manager.open_profiles().size(), MAXIMUM_OPEN_PROFILES);
  // About three each (the database, its log and the log's index) for those
  // kept open, instead of six hundred.
  EXPECT_LE(testing::open_descriptors().size(), before + 3 * MAXIMUM_OPEN_PROFILES + 8);
  manager.close();
  // Not more than before, and possibly fewer, since the first count was taken with the registry
  // open and it is closed by now.
  EXPECT_LE(testing::open_descriptors().size(), before);
}

TEST_F(ProfileManagerTest, RefusedDescriptorsCloseTheUnusedProfilesAndTheOpeningIsTriedOnceMore) {
  if (corvanthel::testing::EXHAUSTION_MISLEADS_THE_SANITIZER) {
    GTEST_SKIP() << "the sanitizer's own checks need descriptors";
  }
  ProfileManager manager(data);
  const std::string a = manager.list_profiles().front().identifier;
  Strings others;
  // Every profile is created before the descriptors run out, because creating one needs
  // descriptors of its own.
  for (int i = 0; i < 5; ++i) others.push_back(manager.create_profile("P" + std::to_string(i)).identifier);
  const auto held = manager.repository(a);
  for (int i = 0; i < 3; ++i) manager.repository(others[i]);
  {
    testing::ExhaustedDescriptors exhausted;
    // The first attempt is refused for want of descriptors. The three unused profiles are then
    // closed, which frees enough for the second attempt, while A is held and stays open.
    EXPECT_EQ(manager.repository(others[3])->count_persons(), 0);
    EXPECT_EQ(manager.open_profiles(), (Strings{a, others[3]}));
  }
  // Holding this one as well leaves nothing to close when descriptors run out again below.
  const auto also_held = manager.repository(others[3]);
  {
    // Nothing that could be closed: the refusal reaches the caller, and the
    // profiles in use stay open.
    testing::ExhaustedDescriptors exhausted;
    // EMFILE is the limit of the process itself. The caller must get this number and not a general
    // database error.
    EXPECT_EQ(system_error_of([&] { manager.repository(others[4]); }), EMFILE);
    EXPECT_EQ(manager.open_profiles(), (Strings{a, others[3]}));
    EXPECT_EQ(held->count_persons(), 0);
    // With a few descriptors given back the same opening succeeds, so the refusal left nothing
    // behind that blocks a later attempt.
    exhausted.give_back(8);
    EXPECT_EQ(manager.repository(others[4])->count_persons(), 0);
  }
}

// The list's figures come from the open repository or from a connection of
// the moment: the profiles open stay those open, in their order of use, and
// a profile never opened has its database all the same.
TEST_F(ProfileManagerTest, CountingPersonsOpensAndClosesNoProfile) {
  ProfileManager manager(data, OpenProfileLimits{.maximum_open = 2, .idle_time = std::chrono::hours(1)});
  const Profile tree = manager.list_profiles().front();
  const Profile closed = manager.create_profile("Fermé");
  const Profile never = manager.create_profile("Jamais ouvert");
  const Profile other = manager.create_profile("Autre");
  manager.repository(closed.identifier)->add_person(person("Anne", "Roux"));
  manager.repository(closed.identifier)->add_person(person("Paul", "Roux"));
  manager.repository(other.identifier);
  manager.repository(tree.identifier)->add_person(person("Jean", "Martin"));
  // With two places, opening the tree third closed "Fermé", the least recently used. The cases
  // below thus cover two open profiles and two that are not.
  ASSERT_EQ(manager.open_profiles(), (Strings{other.identifier, tree.identifier}));

  struct Case {
    const Profile* profile;
    std::int64_t persons;
    bool dated;
  };
  // `dated` follows from persons being there: a profile without any has no date of last change,
  // whether it is open or not.
  const std::vector<Case> cases = {{&tree, 1, true}, {&closed, 2, true}, {&never, 0, false}, {&other, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile->name);
    const PersonCounts counts = manager.person_counts(*c.profile);
    EXPECT_EQ(counts.person_count, c.persons);
    EXPECT_EQ(counts.updated_at.has_value(), c.dated);
  }
  EXPECT_EQ(manager.open_profiles(), (Strings{other.identifier, tree.identifier}));
  EXPECT_TRUE(fs::is_regular_file(directory_of(never) / LEGACY_DATABASE_NAME));
  // Closing goes by the use of requests alone: "Autre", counted last but used
  // before the tree, is the one closed for a third profile.
  const std::optional<std::string> counted = manager.person_counts(closed).updated_at;
  // The date read while the profile was closed must equal the one its opened repository gives, so
  // both ways of reading agree.
  EXPECT_EQ(manager.repository(closed.identifier)->last_modified(), counted);
  EXPECT_EQ(manager.open_profiles(), (Strings{tree.identifier, closed.identifier}));
}

// A kill in the middle of a write under a rollback journal leaves a hot
// journal, which the list's read-only connection cannot roll back: the
// profile is counted all the same (the write undone, the journal gone) on a
// connection of the moment, without being opened.
TEST_F(ProfileManagerTest, TheListCountsADatabaseLeftWithAHotJournal) {
  Profile tree;
  {
    ProfileManager manager(data);
    tree = manager.list_profiles().front();
    manager.repository(tree.identifier)->add_person(person("Jean", "Martin"));
    // Closing the last connection brings the write-ahead log into the main file, so copying that
    // single file below takes the person along.
    manager.close();
  }
  const fs::path database = directory_of(tree) / LEGACY_DATABASE_NAME;
  const fs::path scratch = temporary.path() / "killed.sqlite3";
  fs::copy_file(database, scratch);
  {
    // The files as a kill in the middle of this write leaves them.
    sqlite::Connection writer = sqlite::Connection::open(scratch.string());
    // The cache of one page is far too small for this write of 500 rows of 4000 bytes, some 2 MB,
    // so SQLite has to write changed pages to the database file before any commit. Without that
    // the file would still be whole and the journal would have nothing to undo.
    writer.execute_script(
        "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 1; BEGIN; DELETE FROM persons;"
        "CREATE TABLE spilled (content BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
        " INSERT INTO spilled SELECT randomblob(4000) FROM n;");
    ASSERT_TRUE(fs::exists(fs::path(scratch.string() + "-journal")));
    // Both copies are taken while the transaction is open and between two statements, so they
    // belong together. Under their new names no connection holds a lock on them, which is how
    // SQLite tells a journal left by a dead process from one in use.
    fs::copy_file(scratch, database, fs::copy_options::overwrite_existing);
    fs::copy_file(scratch.string() + "-journal", database.string() + "-journal");
    // Undoes the write in the scratch file only; the copies keep their half-written state.
    writer.rollback_if_open();
  }
  // Confirms the starting point: a read-only connection does fail on this database. Otherwise the
  // test could pass without meeting a hot journal.
  ASSERT_THROW(sqlite::Connection::open_reader(database.string()).execute_script("SELECT COUNT(*) FROM persons"),
               sqlite::DatabaseError);

  ProfileManager manager(data);
  const PersonCounts counts = manager.person_counts(tree);
  // The interrupted write had deleted every person, so a count of one means that it was undone.
  EXPECT_EQ(counts.person_count, 1);
  EXPECT_TRUE(counts.updated_at.has_value());
  EXPECT_FALSE(fs::exists(database.string() + "-journal"));
  EXPECT_TRUE(manager.open_profiles().empty());
  EXPECT_EQ(manager.repository(tree.identifier)->count_persons(), 1);
}

// A registered profile whose directory holds no database (a registry put
// back beside a directory that lost it): the list makes it with its schema,
// as an opening would, without opening the profile, and reads it as any
// other from then on.
TEST_F(ProfileManagerTest, TheListMakesTheDatabaseAProfileLacksWithoutOpeningIt) {
  ProfileManager manager(data);
  const Profile tree = manager.list_profiles().front();
  const fs::path database = directory_of(tree) / LEGACY_DATABASE_NAME;
  fs::remove(database);
  EXPECT_EQ(manager.person_counts(tree).person_count, 0);
  // The exact list tells this apart from an opening, which would have made the `files` directory
  // as well, and shows that no log stays behind.
  EXPECT_EQ(entries_of(directory_of(tree)), Strings{std::string(LEGACY_DATABASE_NAME)});
  EXPECT_TRUE(manager.open_profiles().empty());
  sqlite::Connection reader = sqlite::Connection::open_reader(database.string());
  EXPECT_TRUE(database::detail::is_up_to_date(reader));
  manager.repository(tree.identifier)->add_person(person("Anne", "Roux"));
  EXPECT_EQ(manager.person_counts(tree).person_count, 1);
}

// On a file system that keeps times to two seconds (FAT), a change of the
// same size within the same two seconds leaves the files as they were: the
// figures read then are not kept, and the change is seen.
TEST_F(ProfileManagerTest, KeptFiguresSurviveFileTimesOfTwoSeconds) {
  Profile tree;
  {
    ProfileManager manager(data);
    tree = manager.list_profiles().front();
    manager.repository(tree.identifier)->add_person(person("Jean", "Martin"));
    manager.close();
  }
  const fs::path database = directory_of(tree) / LEGACY_DATABASE_NAME;
  // Without a write-ahead log each write goes into the database file itself, so the size and times
  // of that one file are all that could betray a change.
  sqlite::Connection::open(database.string()).execute_script("PRAGMA journal_mode = DELETE");
  // Both writes fall in one two-second tick, begun 1.2 s before the first
  // write is done, whose start stamps the file.
  std::optional<timespec> stamp;
  const auto write_in_the_tick = [&](const std::string& updated_at) {
    sqlite::Connection writer = sqlite::Connection::open(database.string());
    auto statement = writer.prepare_uncached("UPDATE persons SET updated_at = ?");
    // Both dates used below have the same length, so the row and the file keep their size from one
    // write to the next.
    statement.bind(1, updated_at);
    statement.run();
    writer.close();
    // Only the first write chooses the time; the second one reuses it, so that the file looks the
    // same after both.
    if (!stamp) {
      const auto start = std::chrono::system_clock::now() - std::chrono::milliseconds(1200);
      const auto nanoseconds =
          std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
      // Splits the time into whole seconds and the rest: 1500000000 ns becomes 1 s and 500000000
      // ns.
      stamp = timespec{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
    }
    const timespec times[2] = {*stamp, *stamp};
    // Sets the times of access and of change after the write, since the write itself would set
    // them to the present.
    ASSERT_EQ(::utimensat(AT_FDCWD, database.c_str(), times, 0), 0);
  };
  ProfileManager manager(data);
  const auto size_before = fs::file_size(database);
  write_in_the_tick("2020-01-01 00:00:00");
  EXPECT_EQ(manager.person_counts(tree).updated_at, "2020-01-01 00:00:00");
  write_in_the_tick("2021-01-01 00:00:00");
  // Makes sure that the size gives no hint. With another size the change would be noticed anyway
  // and the next check would prove nothing.
  ASSERT_EQ(fs::file_size(database), size_before);
  // Figures kept from the first reading would answer 2020 here.
  EXPECT_EQ(manager.person_counts(tree).updated_at, "2021-01-01 00:00:00");
}

TEST_F(ProfileManagerTest, CountingADeletedProfileIsNotFound) {
  ProfileManager manager(data);
  const Profile open = manager.create_profile("Ouvert");
  const Profile closed = manager.create_profile("Fermé");
  // One profile is held during its deletion and the other was only read once, so the counts are
  // asked for in both states.
  const auto held = manager.repository(open.identifier);
  manager.repository(closed.identifier)->count_persons();
  manager.delete_profile(open.identifier);
  manager.delete_profile(closed.identifier);
  // The caller's Profile is a plain value that outlives the deletion, so a list read a moment
  // earlier can still ask for it.
  EXPECT_THROW(manager.person_counts(open), NotFoundError);
  EXPECT_THROW(manager.person_counts(closed), NotFoundError);
  // Its repository, still held, is closed for good: as not found too.
  EXPECT_THROW(held->count_persons(), sqlite::ClosedDatabaseError);
}

// The descriptors open on the logs of databases. SQLite keeps the database
// file of a closed connection open while another connection of the process
// holds locks on it (and takes it again for the next connection), so the
// logs tell the connections that are open.
std::size_t open_logs() {
  std::size_t count = 0;
  for (const int descriptor : testing::open_descriptors()) {
    // A descriptor may be closed between the listing and this call, the one used for the listing
    // itself for example. The error is taken as a value, and such an entry is passed over.
    std::error_code error;
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(descriptor), error);
    if (!error && target.string().ends_with("-wal")) ++count;
  }
  return count;
}

// Read connections are given back when unused: releasing what nobody uses
// leaves a profile in use with its main connection alone, and closes the
// profiles nobody holds.
TEST_F(ProfileManagerTest, ReleasingUnusedDescriptorsClosesIdleReadersAndUnusedProfiles) {
  ProfileManager manager(data);
  const std::string kept = manager.list_profiles().front().identifier;
  const std::string unused = manager.create_profile("Autre").identifier;
  manager.repository(unused)->count_persons();
  const auto repository = manager.repository(kept);
  repository->add_person(person("Anne", "Roux"));
  // The parallel readers of a whole-profile read, and readers of the pool
  // taken by several threads at once, then left idle.
  repository->all_persons();
  {
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
      // Each thread keeps its snapshot through the sleep, so the four overlap and need readers of
      // their own. Threads that ran one after the other could all share a single one.
      readers.emplace_back([&] {
        const auto snapshot = repository->read_snapshot();
        repository->count_persons();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
    }
    for (auto& thread : readers) thread.join();
  }
  // The two profiles need one main connection each, so more than two logs means that readers are
  // indeed left idle. Without this the checks after the release could pass with nothing to
  // release.
  ASSERT_GT(open_logs(), 2u);
  support::release_descriptors();
  EXPECT_EQ(manager.open_profiles(), Strings{kept});
  // The one left is the main connection of the profile held here.
  EXPECT_EQ(open_logs(), 1u);
  EXPECT_EQ(repository->count_persons(), 1);
  // Reads the whole profile once more: the readers that were given back are opened anew when
  // needed.
  EXPECT_EQ(repository->all_persons().size(), 1u);
}

// ---------------------------------------------------------------------------
// Deletion

TEST_F(ProfileManagerTest, LastProfileCannotBeDeletedAndStaysOpen) {
  ProfileManager manager(data);
  const Profile only = manager.list_profiles().front();
  auto repository = manager.repository(only.identifier);
  repository->add_person(person("Jeanne", "Martin"));
  EXPECT_EQ(domain_message([&] { manager.delete_profile(only.identifier); }),
            "Impossible de supprimer le dernier profil.");
  EXPECT_EQ(manager.list_profiles(), std::vector<Profile>{only});
  // The refusal must come before anything is closed, so a repository fetched earlier keeps
  // working.
  EXPECT_EQ(repository->count_persons(), 1);
  EXPECT_EQ(manager.repository(only.identifier), repository);
}

TEST_F(ProfileManagerTest, DeletingAnOpenProfileClosesItAndForgetsIt) {
  ProfileManager manager(data);
  const Profile doomed = manager.create_profile("Éphémère");
  // Repository and store are both fetched before the deletion, to show what a request still
  // holding them meets afterwards.
  auto repository = manager.repository(doomed.identifier);
  auto store = manager.file_store(doomed.identifier);
  const std::string stored = store->save_bytes("photo", ".jpg", files::MAXIMUM_PHOTO_BYTES);
  repository->add_person(person("Paul", "Durand"));

  manager.delete_profile(doomed.identifier);
  EXPECT_FALSE(fs::exists(directory_of(doomed)));
  EXPECT_EQ(names_of(manager.list_profiles()), std::vector<std::string>{"Mon arbre"});
  EXPECT_THROW(manager.repository(doomed.identifier), corvanthel::support::NotFoundError);
  EXPECT_THROW(manager.get_profile(doomed.identifier), corvanthel::support::NotFoundError);
  // A request that fetched the repository before still holds a valid object;
  // its database is closed, so it fails cleanly instead of touching freed
  // memory or a removed file.
  EXPECT_THROW(repository->count_persons(), sqlite::DatabaseError);
  EXPECT_THROW(store->path_of(stored), support::FileNotFoundError);
}

TEST_F(ProfileManagerTest, DeletingAProfileNeverOpenedOpensNothing) {
  ProfileManager manager(data);
  const Profile doomed = manager.create_profile("Jamais ouvert");
  // With no repository open there is only the row and the directory to remove.
  manager.delete_profile(doomed.identifier);
  EXPECT_FALSE(fs::exists(directory_of(doomed)));
  EXPECT_EQ(manager.list_profiles().size(), 1u);
}

TEST_F(ProfileManagerTest, DeletingAnUnknownIdentifierRemovesNothing) {
  ProfileManager manager(data);
  // A second profile is needed so that the refusal below cannot be the one that protects the last
  // profile.
  manager.create_profile("Deux");
  const std::string unknown = domain::models::generate_identifier();
  // A directory with a well-formed name but no row. Deletion must go by the registry, so this
  // directory has to survive.
  fs::create_directories(data / "profiles" / unknown / "files");
  EXPECT_THROW(manager.delete_profile(unknown), corvanthel::support::NotFoundError);
  // Joined to the directory of the profiles, ".." would be the whole data directory.
  EXPECT_THROW(manager.delete_profile(".."), corvanthel::support::NotFoundError);
  EXPECT_TRUE(fs::is_directory(data / "profiles" / unknown / "files"));
  EXPECT_EQ(manager.list_profiles().size(), 2u);
}

TEST_F(ProfileManagerTest, RegistryRowOfAnotherFormNeverBecomesAPathToRemove) {
  ProfileManager manager(data);
  // Written past the manager, which would not make such an identifier itself. Joined to
  // `profiles`, it leads to `data/outside`, outside the directory of the profiles.
  registry_connection().execute(
      "INSERT INTO profiles (identifier, name) VALUES ('../outside', 'Piège')");
  fs::create_directories(data / "outside");
  // The row goes, but its identifier does not have the proper form, so nothing on disk is removed
  // for it.
  manager.delete_profile("../outside");
  EXPECT_TRUE(fs::is_directory(data / "outside"));
  EXPECT_EQ(names_of(manager.list_profiles()), std::vector<std::string>{"Mon arbre"});
}

// ---------------------------------------------------------------------------
// Duplication: refusals that come before any copy

TEST_F(ProfileManagerTest, DuplicationRefusalsCreateNothing) {
  ProfileManager manager(data);
  const Profile source = manager.list_profiles().front();
  // The clash with the source's own name counts here, in contrast to a renaming, because the copy
  // will exist beside it.
  EXPECT_EQ(domain_message([&] { manager.duplicate_profile(source.identifier, "MON arbre"); }),
            "Un profil s'appelle déjà \"MON arbre\".");
  EXPECT_EQ(domain_message([&] { manager.duplicate_profile("x", "Copie"); }),
            "Identifiant invalide : 'x'");
  EXPECT_THROW(manager.duplicate_profile(domain::models::generate_identifier(), "Copie"),
               corvanthel::support::NotFoundError);
  EXPECT_EQ(manager.list_profiles(), std::vector<Profile>{source});
  EXPECT_EQ(entries_of(data / "profiles"), std::vector<std::string>{source.identifier});
}

std::vector<std::string> person_identifiers(repository::FamilyRepository& repository) {
  std::vector<std::string> identifiers;
  // Keeps the order of the repository's answer, so comparing two trees by this list checks their
  // order as well.
  for (const auto& person : repository.all_persons()) identifiers.push_back(person.identifier);
  return identifiers;
}

TEST_F(ProfileManagerTest, DuplicateHoldsTheSourceTreeAndFilesAsOfTheCopy) {
  ProfileManager manager(data);
  const Profile source = manager.create_profile("Source", std::string("d'après l'état civil"));
  auto original = manager.repository(source.identifier);
  const std::string jeanne = original->add_person(person("Jeanne", "Martin")).identifier;
  original->add_person(person("Louis", "Martin"));
  const std::string stored =
      manager.file_store(source.identifier)->save_bytes("pdf", ".pdf", files::MAXIMUM_DOCUMENT_BYTES);
  // The document names the stored file, so the copied tree is only complete if the file comes
  // along under the same name.
  original->add_document(domain::models::Document(domain::models::generate_identifier(), jeanne, "Acte",
                                                   stored, "application/pdf"));

  // Taken before the copy, because the source gains another person right after it.
  const std::vector<std::string> expected = person_identifiers(*original);
  const Profile copy = manager.duplicate_profile(source.identifier, "  Copie   de travail ",
                                                 source.description);
  original->add_person(person("Après", "Copie"));  // never reaches the copy

  EXPECT_NE(copy.identifier, source.identifier);
  EXPECT_EQ(copy.name, "Copie de travail");
  EXPECT_EQ(copy.description, source.description);
  // The answer of the duplication must equal what the registry holds, field by field.
  EXPECT_EQ(manager.get_profile(copy.identifier), copy);
  auto duplicate = manager.repository(copy.identifier);
  EXPECT_NE(duplicate, original);
  EXPECT_EQ(person_identifiers(*duplicate), expected);
  EXPECT_EQ(duplicate->count_persons(), 2);
  EXPECT_TRUE(fs::is_regular_file(manager.file_store(copy.identifier)->path_of(stored)));
}

TEST_F(ProfileManagerTest, DuplicateOfASourceWithoutStoredFilesHasNoFilesDirectoryYet) {
  ProfileManager manager(data);
  const Profile source = manager.list_profiles().front();
  // Asking for the store opens the source and makes its `files` directory, which is then removed
  // under it.
  fs::remove_all(manager.file_store(source.identifier)->directory);
  const Profile copy = manager.duplicate_profile(source.identifier, "Copie");
  EXPECT_TRUE(fs::is_regular_file(directory_of(copy) / "corvanthel.sqlite3"));
  // Must be checked before the repository is asked for, since opening the copy makes that
  // directory.
  EXPECT_FALSE(fs::exists(directory_of(copy) / "files"));
  EXPECT_EQ(manager.repository(copy.identifier)->count_persons(), 0);
}

TEST_F(ProfileManagerTest, FailedFileCopyDeletesTheNewProfileAndPassesTheErrorOn) {
  ProfileManager manager(data);
  const Profile source = manager.list_profiles().front();
  const fs::path stored_files = manager.file_store(source.identifier)->directory;
  fs::create_symlink("loop", stored_files / "loop");  // a link to itself cannot be copied
  domain::models::PersonFields named{.first_name = "Jeanne", .last_name = "Martin"};
  // A person naming the link as a photo makes it a file that belongs to the tree, which the copy
  // has to bring along.
  named.photo_file_name = "loop";
  manager.repository(source.identifier)->add_person(domain::models::Person(named));
  EXPECT_THROW(manager.duplicate_profile(source.identifier, "Copie"), fs::filesystem_error);
  // The failure comes once the new profile exists, so both its row and its directory have to be
  // taken back.
  EXPECT_EQ(manager.list_profiles(), std::vector<Profile>{source});
  EXPECT_EQ(entries_of(data / "profiles"), std::vector<std::string>{source.identifier});
}

// ---------------------------------------------------------------------------
// Migration of a data directory from before profiles

class MigrationTest : public ProfileManagerTest {
 protected:
  // An older tree in the data directory: its database with one committed
  // person still only in the write-ahead log (copied while the writer holds
  // it open, as after a crash), and a stored file.
  void make_older_tree() {
    fs::create_directories(data);
    const fs::path scratch = temporary.path() / "older";
    // Allows this to be called several times in one test, as the test of taken names does.
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    {
      auto connection = database::open_database(scratch / "corvanthel.sqlite3");
      // Keeps SQLite from moving the commit into the main file by itself, so the person stays in
      // the log alone.
      connection.execute("PRAGMA wal_autocheckpoint = 0");
      connection.execute(
          "INSERT INTO persons (identifier, first_name, last_name, gender, vital_status) "
          "VALUES ('0123456789abcdef0123456789abcdef', 'Louise', 'Petit', 'female', 'unknown')");
      // Copied before the connection closes, because closing it would merge the log into the main
      // file and remove it. The empty suffix stands for the main file.
      for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::copy_file(scratch / (std::string("corvanthel.sqlite3") + suffix),
                      data / (std::string("corvanthel.sqlite3") + suffix));
      }
    }
    fs::create_directories(data / "files");
    std::ofstream(data / "files" / "photo.jpg") << "jpeg";
  }

  std::int64_t persons_in(const fs::path& database_file) {
    // Opens the file directly, so the persons of a profile can be counted without the manager
    // opening it. The log beside the file is read with it.
    auto connection = sqlite::Connection::open(database_file.string(), false);
    auto statement = connection.prepare("SELECT COUNT(*) FROM persons");
    statement.step();
    return statement.integer(0);
  }
};

TEST_F(MigrationTest, OlderTreeMovesWholeIntoTheFirstProfile) {
  make_older_tree();
  // Confirms that the log has content; with an empty one the test would not show whether the log
  // was moved.
  ASSERT_GT(fs::file_size(data / "corvanthel.sqlite3-wal"), 0u);
  ProfileManager manager(data);
  EXPECT_EQ(entries_of(data), (std::vector<std::string>{"profiles", "profiles.lock", "profiles.sqlite3"}));
  const std::vector<Profile> profiles = manager.list_profiles();
  ASSERT_EQ(names_of(profiles), std::vector<std::string>{"Mon arbre"});
  const fs::path directory = directory_of(profiles[0]);
  // Checked before the repository is opened: the log must have been moved as a file of its own,
  // next to the database.
  EXPECT_TRUE(fs::exists(directory / "corvanthel.sqlite3-wal"));
  EXPECT_TRUE(fs::is_regular_file(directory / "files" / "photo.jpg"));
  // The person committed only to the log is part of the moved tree.
  EXPECT_EQ(manager.repository(profiles[0].identifier)->count_persons(), 1);
  EXPECT_TRUE(fs::is_regular_file(
      manager.file_store(profiles[0].identifier)->path_of("photo.jpg")));
}

TEST_F(MigrationTest, SecondStartFindsNothingToMove) {
  make_older_tree();
  { ProfileManager manager(data); }
  ProfileManager manager(data);
  // Two entries here would mean that the second start had migrated something again or had added
  // another first profile.
  EXPECT_EQ(names_of(manager.list_profiles()), std::vector<std::string>{"Mon arbre"});
}

TEST_F(MigrationTest, TakenNamesGiveTheFirstFreeImportedName) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;  // besides "Mon arbre", renamed to its first entry
    std::string expected;
  };
  // The import takes the first free name among "Mon arbre", "Arbre importé", "Arbre importé 2" and
  // so on, without regard to ASCII case. In the last case the first three are taken, "ARBRE
  // importé 2" blocking the number 2, so 3 is the result.
  const std::vector<Case> cases = {
      {"default name taken in other case", {"mon ARBRE"}, "Arbre importé"},
      // Both names taken: without numbering, every start would fail.
      {"both names taken", {"Mon arbre", "arbre importé"}, "Arbre importé 2"},
      {"numbered name taken too", {"Mon arbre", "Arbre importé", "ARBRE importé 2"},
       "Arbre importé 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing; the manager of the case before was destroyed at the end of
    // its turn.
    fs::remove_all(data);
    {
      ProfileManager manager(data);
      const Profile first = manager.list_profiles().front();
      // Renames the first profile in place, so that no extra "Mon arbre" takes part. Where the
      // entry is "Mon arbre" itself, the name stays as it was.
      manager.update_profile(first.identifier, c.existing[0], std::nullopt);
      for (std::size_t i = 1; i < c.existing.size(); ++i) manager.create_profile(c.existing[i]);
      manager.close();
    }
    make_older_tree();
    ProfileManager manager(data);
    const std::vector<Profile> profiles = manager.list_profiles();
    ASSERT_EQ(profiles.size(), c.existing.size() + 1);
    // The imported profile is the newest, and the list runs in order of creation, so it comes
    // last.
    EXPECT_EQ(profiles.back().name, c.expected);
    EXPECT_EQ(persons_in(directory_of(profiles.back()) / "corvanthel.sqlite3"), 1);
  }
}

TEST_F(MigrationTest, PlainFileNamedFilesIsLeftAndTheDatabaseMovesAlone) {
  make_older_tree();
  fs::remove_all(data / "files");
  std::ofstream(data / "files") << "not a directory";
  ProfileManager manager(data);
  // Only a directory is moved along as the store; a plain file of that name is not part of the
  // tree and stays.
  EXPECT_TRUE(fs::is_regular_file(data / "files"));
  const Profile profile = manager.list_profiles().front();
  EXPECT_TRUE(fs::is_regular_file(directory_of(profile) / "corvanthel.sqlite3"));
  // Holds as long as the profile has not been opened, since an opening makes this directory.
  EXPECT_FALSE(fs::exists(directory_of(profile) / "files"));
}

TEST_F(MigrationTest, FilesDirectoryWithoutDatabaseStays) {
  fs::create_directories(data / "files");
  std::ofstream(data / "files" / "photo.jpg") << "jpeg";
  ProfileManager manager(data);
  // The database decides whether there is an older tree. Without it the files stay put and an
  // ordinary first start takes place.
  EXPECT_TRUE(fs::is_regular_file(data / "files" / "photo.jpg"));
  const std::vector<Profile> profiles = manager.list_profiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(entries_of(directory_of(profiles[0])), std::vector<std::string>{"corvanthel.sqlite3"});
}

TEST_F(MigrationTest, FailedMoveOfTheLogPutsEverythingBack) {
  make_older_tree();
  // A named string and not a temporary, because the replaced rename keeps only the pointer to its
  // text.
  const std::string log = (data / "corvanthel.sqlite3-wal").string();
  failing_rename_source = log.c_str();
  EXPECT_THROW(ProfileManager manager(data), fs::filesystem_error);
  // Cleared at once, as the start further down has to be able to move the log.
  failing_rename_source = nullptr;

  // The main file came back beside its log, and no profile kept half a tree.
  for (const char* entry : {"corvanthel.sqlite3", "corvanthel.sqlite3-wal", "corvanthel.sqlite3-shm"}) {
    EXPECT_TRUE(fs::is_regular_file(data / entry)) << entry;
  }
  EXPECT_TRUE(fs::is_regular_file(data / "files" / "photo.jpg"));
  EXPECT_TRUE(entries_of(data / "profiles").empty());
  {
    // Read on a separate connection, because building a manager here would start the migration
    // again and change what is being checked.
    auto registry = registry_connection();
    auto statement = registry.prepare("SELECT COUNT(*) FROM profiles");
    statement.step();
    // The row of the unfinished import must be gone too; a row left behind would make the next
    // start find "Mon arbre" taken.
    EXPECT_EQ(statement.integer(0), 0);
  }

  // The next start migrates the whole tree.
  ProfileManager manager(data);
  const Profile profile = manager.list_profiles().front();
  EXPECT_EQ(profile.name, "Mon arbre");
  // The person was committed to the log only, so finding it shows that the undone move kept
  // database and log together.
  EXPECT_EQ(manager.repository(profile.identifier)->count_persons(), 1);
}

TEST_F(MigrationTest, FailedMoveOfTheFilesPutsTheDatabaseBack) {
  make_older_tree();
  const std::string files = (data / "files").string();
  // Refuses the directory of the stored files this time, with the database files free to move.
  // What was already moved must come back, the log with its database.
  failing_rename_source = files.c_str();
  EXPECT_THROW(ProfileManager manager(data), fs::filesystem_error);
  failing_rename_source = nullptr;
  EXPECT_TRUE(fs::is_regular_file(data / "corvanthel.sqlite3"));
  EXPECT_TRUE(fs::is_regular_file(data / "corvanthel.sqlite3-wal"));
  EXPECT_TRUE(entries_of(data / "profiles").empty());
}

}  // namespace
}  // namespace corvanthel::storage::profiles
