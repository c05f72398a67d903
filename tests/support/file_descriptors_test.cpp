#include "corvanthel/support/file_descriptors.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "corvanthel/support/system_errors.hpp"
#include "tests/descriptor_limits.hpp"
#include "tests/storage/temporary_directory.hpp"

namespace support = corvanthel::support;

namespace {

TEST(WriteAll, WritesEveryByteThroughShortWrites) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Larger than a pipe's buffer: the writes are cut short while the reader drains.
  const std::string sent(1 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(ends[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(count));
  });
  EXPECT_TRUE(support::write_all(ends[1], sent));
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(received, sent);
}

TEST(WriteAll, TellsARefusedWrite) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[1]);
  errno = 0;
  // A descriptor that is not open for writing.
  EXPECT_FALSE(support::write_all(ends[0], "abc"));
  EXPECT_EQ(errno, EBADF);
  ::close(ends[0]);
}

// A library's failure that tells the system's error behind it.
class LibraryFailure : public std::runtime_error, public support::SystemCause {
 public:
  explicit LibraryFailure(int error) : std::runtime_error("library"), error_(error) {}
  std::error_code system_cause() const noexcept override { return {error_, std::generic_category()}; }

 private:
  int error_;
};

// A step that fails with each kind of failure, once or every time: only the
// lack of descriptors, whoever tells it, gives back descriptors and runs the
// step once more; a second refusal, like any other failure, reaches the
// caller as it was thrown.
TEST(WithDescriptors, RunsOnceMoreOnlyAStepRefusedDescriptors) {
  struct Case {
    const char* what;
    std::function<void()> fail;
    bool lacking;
  };
  const std::vector<Case> cases{
      {"EMFILE", [] { throw std::system_error(EMFILE, std::generic_category()); }, true},
      {"ENFILE of the file system",
       [] { throw std::filesystem::filesystem_error("open", std::error_code(ENFILE, std::generic_category())); },
       true},
      {"EMFILE told by a library", [] { throw LibraryFailure(EMFILE); }, true},
      {"ENOENT", [] { throw std::system_error(ENOENT, std::generic_category()); }, false},
      {"ENOENT told by a library", [] { throw LibraryFailure(ENOENT); }, false},
      {"a failure without a system error", [] { throw std::runtime_error("plain"); }, false},
  };
  int releases = 0;
  const support::DescriptorReleaser releaser([&] { ++releases; });
  for (const Case& tried : cases) {
    for (const bool every_time : {false, true}) {
      SCOPED_TRACE(std::string(tried.what) + (every_time ? ", every time" : ", once"));
      releases = 0;
      int calls = 0;
      const auto step = [&] {
        ++calls;
        if (calls == 1 || every_time) tried.fail();
        return 7;
      };
      const bool succeeds = tried.lacking && !every_time;
      if (succeeds) {
        EXPECT_EQ(support::with_descriptors(step), 7);
      } else {
        try {
          support::with_descriptors(step);
          ADD_FAILURE() << "no failure";
        } catch (const std::exception& error) {
          EXPECT_EQ(support::lacks_descriptors(error), tried.lacking);
        }
      }
      EXPECT_EQ(calls, tried.lacking ? 2 : 1);
      EXPECT_EQ(releases, tried.lacking ? 1 : 0);
    }
  }
}

std::error_code opening_error(const std::filesystem::path& path) {
  try {
    (void)support::open_input_file(path);
  } catch (const std::system_error& error) {
    return error.code();
  }
  return {};
}

// A stream opened again (a spooled upload through its descriptor's path):
// refused a descriptor, it is tried once more after the release, and the
// refusal that stays is the system's error, as a missing file is.
TEST(OpenInputFile, ARefusalIsTriedOnceMoreAfterTheReleaseThenToldWithTheSystemsError) {
  if (corvanthel::testing::EXHAUSTION_MISLEADS_THE_SANITIZER) {
    GTEST_SKIP() << "the sanitizer's own checks need descriptors";
  }
  const corvanthel::testing::TemporaryDirectory directory;
  const std::filesystem::path path = directory.path() / "envoi";
  std::ofstream(path, std::ios::binary) << "contenu";
  EXPECT_EQ(opening_error(directory.path() / "absent"), std::errc::no_such_file_or_directory);
  {
    corvanthel::testing::ExhaustedDescriptors exhausted;
    EXPECT_EQ(opening_error(path), std::errc::too_many_files_open);
    // A releaser that gives one back: the second try opens the file.
    const support::DescriptorReleaser releaser([&] { exhausted.give_back(1); });
    std::ifstream stream = support::open_input_file(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stream), {}), "contenu");
  }
}

}  // namespace
