/*
 * Opens the file without blocking, checks with fstat that it is a regular file, then reads it in
 * 64 KiB pieces until end of file, failing once the text would pass the limit; every failure comes
 * back as the path and a reason.
 */
#include "fs/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "wire/io_error.hpp"
#include "wire/unique_fd.hpp"

namespace korrin_desktop::platform {
namespace {

std::unexpected<std::string> failure(const std::filesystem::path& file, std::string_view reason) {
  return std::unexpected(file.string() + ": " + std::string(reason));
}

}  // namespace

std::expected<std::string, std::string> read_small_file(const std::filesystem::path& file, std::size_t limit) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return failure(file, io_error_text(errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return failure(file, io_error_text(errno));
  if (!S_ISREG(status.st_mode)) return failure(file, "not a regular file");
  std::string text;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(file, io_error_text(errno));
    if (n == 0) return text;
    // The check comes before the append, so a file of exactly limit bytes is read, while one byte
    // more is refused.
    if (text.size() + static_cast<std::size_t>(n) > limit)
      return failure(file, "larger than " + std::to_string(limit) + " bytes");
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace korrin_desktop::platform
