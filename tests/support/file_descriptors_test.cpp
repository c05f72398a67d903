#include "corvanthel/support/file_descriptors.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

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

}  // namespace
