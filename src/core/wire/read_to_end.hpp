#pragma once
// Reads a file that may change while it is read: the bytes a read finds up to the file's end,
// however long the file was when it was looked at, and the system's error number otherwise.
//
//   auto got = platform::read_up_to(fd, dest, expected_size, 0);      // fewer when it shrank
//   auto more = platform::read_rest(fd, *got);                         // what it grew by
//
// Header-only, since the web-process extension uses it too.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>

namespace korrin_desktop::platform {

// Reads at most `size` bytes at `offset` into `dest`, stopping early at the file's end.
[[nodiscard]] inline std::expected<std::size_t, int> read_up_to(int fd, void* dest, std::size_t size,
                                                               std::uint64_t offset) {
  auto* out = static_cast<char*>(dest);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Every byte from `offset` to the file's end.
[[nodiscard]] inline std::expected<std::string, int> read_rest(int fd, std::uint64_t offset) {
  std::string out;
  std::array<char, 65536> buffer{};
  for (;;) {
    const auto got = read_up_to(fd, buffer.data(), buffer.size(), offset + out.size());
    if (!got) return std::unexpected(got.error());
    out.append(buffer.data(), *got);
    if (*got < buffer.size()) return out;
  }
}

}  // namespace korrin_desktop::platform
