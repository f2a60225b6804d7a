#include "fs/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "wire/io_error.hpp"
#include "fs/temp_file_guard.hpp"
#include "wire/unique_fd.hpp"

namespace korrin_desktop::platform {
namespace {

// Enough tries that a clash with a stale temporary file never matters, few enough that a name
// source gone wrong ends in an error instead of a hang.
constexpr int kMaxNameAttempts = 64;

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
    auto path = folder / names(file_name, attempt);
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return std::pair{fd, std::move(path)};
    if (errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  return std::unexpected(os_error_text(EEXIST));
}

}  // namespace

int sync_folder(const std::string& folder) {
  int raw = -1;
  do {
    raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  // A folder that this process may enter but not read cannot be opened to flush; the rename in
  // it has happened all the same, so that is not a failure of the write.
  if (raw < 0) return errno == EACCES ? 0 : errno;
  UniqueFd fd(raw);
  const int err = sync_fd(fd.get());
  return err == EINVAL ? 0 : err;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view contents) {
  return write_file_atomically(target, contents, current_temp_name);
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view contents,
                                                       const TempNameSource& names) {
  const std::string file_name = target.filename().string();
  if (file_name.empty()) return std::unexpected(os_error_text(EISDIR));
  const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  (void)remove_stale_temp_files(folder.string(), {file_name});

  auto created = create_temp_file(folder, file_name, names);
  if (!created) return std::unexpected(created.error());
  UniqueFd fd(created->first);
  TempFileGuard temp(created->second);

  if (const int err = write_all(fd.get(), contents); err != 0)
    return std::unexpected(os_error_text(err));
  if (const int err = sync_fd(fd.get()); err != 0) return std::unexpected(os_error_text(err));
  if (const int err = fd.close(); err != 0) return std::unexpected(os_error_text(err));
  if (::rename(created->second.c_str(), target.c_str()) != 0)
    return std::unexpected(os_error_text(errno));
  temp.release();
  if (const int err = sync_folder(folder.string()); err != 0) return std::unexpected(os_error_text(err));
  return {};
}

}  // namespace korrin_desktop::platform
