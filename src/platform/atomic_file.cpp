#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "platform/temp_file_guard.hpp"
#include "platform/unique_fd.hpp"

namespace korrin_desktop::platform {
namespace {

// Enough tries that a clash with a stale temporary file never matters, few enough that a name
// source gone wrong ends in an error instead of a hang.
constexpr int kMaxNameAttempts = 64;

std::string os_error(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  // Without the kernel's generator the name needs only to differ from recent ones; O_EXCL keeps
  // a clash harmless.
  static std::atomic<std::uint64_t> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(now) * 0x9E3779B97F4A7C15ULL + counter.fetch_add(1) +
         static_cast<std::uint64_t>(getpid());
}

std::string random_hex() {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::uint64_t v = random_u64();
  std::string out(16, '0');
  for (auto it = out.rbegin(); it != out.rend(); ++it, v >>= 4) *it = kDigits[v & 0xF];
  return out;
}

int write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Opens a fresh temporary file in `folder`. O_EXCL with O_NOFOLLOW means a file or link someone
// planted at the chosen name is never opened; another name is tried instead.
std::expected<std::pair<int, std::filesystem::path>, std::string> create_temp_file(
    const std::filesystem::path& folder, const std::string& file_name,
    const TempNameSource& names) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    auto path = folder / ("." + file_name + "." + names() + ".tmp");
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return std::pair{fd, std::move(path)};
    if (errno != EEXIST) return std::unexpected(os_error(errno));
  }
  return std::unexpected(os_error(EEXIST));
}

// Makes the rename itself survive a crash. Some file systems cannot sync a folder at all
// (EINVAL); the new contents are in place by then, so that is not reported as a failure.
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) {
  const int raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(os_error(errno));
  UniqueFd fd(raw);
  const int err = sync_fd(fd.get());
  if (err != 0 && err != EINVAL) return std::unexpected(os_error(err));
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view contents) {
  return write_file_atomically(target, contents, random_hex);
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view contents,
                                                       const TempNameSource& names) {
  const std::string file_name = target.filename().string();
  if (file_name.empty()) return std::unexpected(os_error(EISDIR));
  const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error(ec.value()));

  auto created = create_temp_file(folder, file_name, names);
  if (!created) return std::unexpected(created.error());
  UniqueFd fd(created->first);
  TempFileGuard temp(created->second);

  if (const int err = write_all(fd.get(), contents); err != 0)
    return std::unexpected(os_error(err));
  if (const int err = sync_fd(fd.get()); err != 0) return std::unexpected(os_error(err));
  if (const int err = fd.close(); err != 0) return std::unexpected(os_error(err));
  if (::rename(created->second.c_str(), target.c_str()) != 0)
    return std::unexpected(os_error(errno));
  temp.release();
  return sync_folder(folder);
}

}  // namespace korrin_desktop::platform
