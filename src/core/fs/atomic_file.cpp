#include "fs/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/failure.hpp"
#include "fs/open_retrying.hpp"
#include "fs/path_components.hpp"
#include "fs/temp_file_guard.hpp"
#include "wire/io_error.hpp"
#include "wire/unique_fd.hpp"
#include "wire/write_all.hpp"

namespace korrin_desktop::platform {
namespace {

// A name someone else holds is rare, since a name carries this process's id and the clock; a
// few fresh names settle it, and the bound keeps a name source gone wrong from looping for ever.
constexpr int kMaxNameAttempts = 16;
constexpr std::string_view kWroteNothingText = "failed to write whole buffer";

// One write in progress: how its failures read.
struct Writer {
  AtomicFileFor owner;

  [[nodiscard]] std::unexpected<std::string> fail(int error_number) const {
    return std::unexpected(owner == AtomicFileFor::persons_file ? io_error_text(error_number)
                                                                : os_error_text(error_number));
  }
};

int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

struct TempFile {
  UniqueFd fd;
  std::string path;
};

// Opens a fresh temporary file in `folder`. O_EXCL with O_NOFOLLOW means a file or link someone
// planted at the chosen name is never opened or followed; another name is tried instead.
std::expected<TempFile, std::string> create_temp_file(const Writer& writer, std::string_view folder,
                                                      std::string_view file_name, const TempNameSource& names) {
  const mode_t mode = writer.owner == AtomicFileFor::persons_file ? 0666 : 0600;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string path = join(folder, names(file_name, attempt));
    const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(path)};
    if (errno != EEXIST && errno != ELOOP) return writer.fail(errno);
  }
  return writer.fail(EEXIST);
}

// Gives the new file what the person had on the old one, before any byte is in it: its owner
// and group where this process may set them (chown first, since it clears set-id bits), then its
// permission bits; when the group could not be kept, the group bits are not given to the group
// the new file has instead. A file system without modes refuses the chmod; that is fine as long
// as the new file grants nobody more than the old one did.
std::expected<void, std::string> keep_owner_and_mode(const Writer& writer, int fd, const struct stat& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return writer.fail(errno);
  const uid_t owner = old.st_uid == now.st_uid ? static_cast<uid_t>(-1) : old.st_uid;
  const gid_t group = old.st_gid == now.st_gid ? static_cast<gid_t>(-1) : old.st_gid;
  if (owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) {
    if (::fchown(fd, owner, group) != 0 && group != static_cast<gid_t>(-1)) {
      // Perhaps only the owner was refused: the group alone may still be ours to give.
      (void)::fchown(fd, static_cast<uid_t>(-1), group);
    }
    if (::fstat(fd, &now) != 0) return writer.fail(errno);
  }
  mode_t wanted = old.st_mode & 07777;
  if (now.st_gid != old.st_gid) wanted &= ~static_cast<mode_t>(S_ISGID | S_IRWXG);
  if (::fchmod(fd, wanted) == 0) return {};
  const int error_number = errno;
  if (::fstat(fd, &now) != 0) return writer.fail(errno);
  if ((now.st_mode & 0777 & ~wanted) != 0) return writer.fail(error_number);
  return {};
}

// The folder and the file name of a target, each failure in its owner's words.
std::expected<std::pair<std::string, std::string>, std::string> split_target(const Writer& writer,
                                                                           const std::filesystem::path& target) {
  // The shell names its own files; one without a name is a folder it was pointed at.
  if (writer.owner == AtomicFileFor::shell_state && target.filename().empty()) return writer.fail(EISDIR);
  const std::string& text = target.native();
  const auto folder = path_parent(text);
  if (!folder) return failure("no folder");
  const auto file_name = path_file_name(text);
  if (!file_name) return failure("no file name");
  if (text.find('\0') != std::string::npos) return failure(kNulInPathText);
  return std::pair{folder->empty() ? std::string(".") : std::string(*folder), std::string(*file_name)};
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

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view contents,
                                                       const TempNameSource& names) {
  return write_file_atomically(target, contents, AtomicFileFor::shell_state, names);
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view contents,
                                                       AtomicFileFor owner, const TempNameSource& names) {
  const Writer writer{owner};
  const auto split = split_target(writer, target);
  if (!split) return std::unexpected(split.error());
  const auto& [folder, file_name] = *split;

  if (owner == AtomicFileFor::shell_state) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return writer.fail(ec.value());
  }
  (void)remove_stale_temp_files(folder, {file_name});

  struct stat old {};
  const bool replaces = owner == AtomicFileFor::persons_file && ::stat(target.c_str(), &old) == 0 &&
                        S_ISREG(old.st_mode);
  auto temp = create_temp_file(writer, folder, file_name, names);
  if (!temp) return std::unexpected(temp.error());
  TempFileGuard cleanup(temp->path);

  if (replaces)
    if (auto kept = keep_owner_and_mode(writer, temp->fd.get(), old); !kept) return kept;
  if (auto written = write_all(temp->fd.get(), contents); !written) {
    if (written.error() == kWroteNothing) return failure(kWroteNothingText);
    return writer.fail(written.error());
  }
  if (const int err = sync_fd(temp->fd.get()); err != 0) return writer.fail(err);
  // The data is on disk after fsync; on Linux a failing close still releases the descriptor.
  (void)temp->fd.close();
  if (::rename(temp->path.c_str(), target.c_str()) != 0) return writer.fail(errno);
  cleanup.release();
  if (const int err = sync_folder(folder); err != 0) return writer.fail(err);
  return {};
}

}  // namespace korrin_desktop::platform
