/*
 * Checks that write_all keeps writing until a whole buffer is out and that it reports failure as
 * the system's error number inside std::unexpected. The first test needs a reader thread draining
 * the pipe. Without it, the 1 MiB payload would block once the pipe fills. The second test writes
 * to the read end to get EBADF, and checks that an empty view succeeds.
 */
#include "wire/write_all.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "wire/unique_fd.hpp"

namespace korrin_desktop::platform {
namespace {

// A pipe takes far less than this at once, so the writer must go on after short writes.
TEST(WriteAll, GoesOnAfterShortWritesUntilEveryByteIsOut) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  std::string sent(1 << 20, '\0');
  // i * 7 % 256 gives a varied byte pattern (i = 40 gives 280 % 256 = 24), so a lost, repeated or
  // reordered chunk shows up in the final comparison.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 % 256);

  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const auto written = write_all(write_end.get(), sent);
  (void)write_end.close();
  // The write end must be closed before join: only then does the reader's read return 0 and end
  // its loop.
  reader.join();
  EXPECT_TRUE(written.has_value());
  EXPECT_EQ(received, sent);
}

TEST(WriteAll, GivesTheSystemsErrorNumber) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  EXPECT_EQ(write_all(read_end.get(), std::string_view("x")), std::unexpected(EBADF));
  EXPECT_TRUE(write_all(write_end.get(), std::string_view()).has_value());  // nothing to write
}

}  // namespace
}  // namespace korrin_desktop::platform
