#pragma once
// Writes the whole of a buffer to a descriptor: a file, a pipe or a socket that blocks.
//
//   if (auto written = platform::write_all(fd, bytes); !written) return fail(written.error());
//   // the system's error number, or kWroteNothing
//
// Header-only, since the web-process extension sees the invoke wire, which uses it.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace korrin_desktop::platform {

// Not an error number: a write call that wrote nothing, which would otherwise be called again
// for ever.
inline constexpr int kWroteNothing = 0;

// Writes every byte, calling again after a short or an interrupted write. The error is the
// system's error number, or kWroteNothing.
[[nodiscard]] inline std::expected<void, int> write_all(int fd, std::string_view bytes) {
  // Linux writes at most this much in one call; asking for more only returns less.
  constexpr std::size_t kMaxChunk = 0x7ffff000;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kMaxChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(kWroteNothing);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

[[nodiscard]] inline std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace korrin_desktop::platform
