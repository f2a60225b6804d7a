/*
 * Tests read_up_to and read_rest, which read a descriptor from a given offset and return the count
 * or the text, or an errno, and io_error_text, which turns an errno into a message.
 */
#include "wire/read_to_end.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "wire/io_error.hpp"
#include "temp_folder.hpp"

namespace korrin_desktop::platform {
namespace {

using ReadToEnd = testing_support::TempFolderTest;

TEST_F(ReadToEnd, AFileThatShrankOrGrewGivesWhatTheReadFindsUpToItsEnd) {
  const auto file = root_ / "changing.bin";
  write_file(file, std::string(100, 'a'));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string buffer(100, '\0');

  // Looked at when it held 100 bytes, then cut to 40: the read ends at 40, never pads.
  ASSERT_EQ(::truncate(file.c_str(), 40), 0);
  // The buffer asks for 100 bytes but only 40 remain, so 40 comes back and nothing is padded.
  EXPECT_EQ(read_up_to(fd, buffer.data(), buffer.size(), 0), 40u);
  EXPECT_EQ(read_rest(fd, 40), "");

  // Grown to 100 000 bytes: what lies beyond the size first seen is read too.
  write_file(file, std::string(100000, 'b'));
  // From offset 0 the 100-byte buffer fills; read_rest from 100 returns the other 99,900 bytes.
  EXPECT_EQ(read_up_to(fd, buffer.data(), buffer.size(), 0), 100u);
  const auto rest = read_rest(fd, 100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, std::string(99900, 'b'));
  ::close(fd);
}

TEST_F(ReadToEnd, AReadThatFailsGivesTheSystemsErrorAndItsText) {
  const auto file = root_ / "write-only.bin";
  write_file(file, "bytes");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buffer[8];
  // A write-only descriptor makes the read fail with EBADF (9).
  const auto got = read_up_to(fd, buffer, sizeof buffer, 0);
  ASSERT_FALSE(got);
  // The text is the system's message followed by "(os error N)"; ENOENT and EPERM also gain a kind
  // prefix, EBADF does not.
  EXPECT_EQ(io_error_text(got.error()), "Bad file descriptor (os error 9)");
  EXPECT_EQ(read_rest(fd, 0), std::unexpected(EBADF));
  ::close(fd);
  EXPECT_EQ(io_error_text(ENOENT), "not_found: No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(EPERM), "permission_denied: Operation not permitted (os error 1)");
}

}  // namespace
}  // namespace korrin_desktop::platform
