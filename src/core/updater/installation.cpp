#include "updater/installation.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "base/ascii.hpp"
#include "wire/unique_fd.hpp"

namespace korrin_desktop::platform {
namespace fs = std::filesystem;
namespace {

using Error = std::unexpected<std::string>;

constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kLinkPrefix = ".current-";
constexpr std::string_view kCannot = "this installation cannot update itself";

std::string os_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string out;
  for (int i = 0; i < 10; ++i) out += kChars[device() % (sizeof kChars - 1)];
  return out;
}

bool is_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && !name.starts_with('.');
}

std::expected<void, std::string> flush_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return Error(os_error("cannot flush " + folder.string()));
  return {};
}

// Everything of one file system reaches the disk: cheaper than an fsync of each unpacked file.
std::expected<void, std::string> flush_file_system(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::syncfs(fd.get()) != 0) return Error(os_error("cannot flush the new release"));
  return {};
}

std::expected<void, std::string> check_tree(const fs::path& tree, const std::string& program) {
  struct stat st{};
  const fs::path exe = tree / "bin" / program;
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Error("the package holds no program at bin/" + program);
  if ((st.st_mode & S_IXUSR) == 0) return Error("the package's program bin/" + program + " is not executable");
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The names mkdtemp() makes of kStagingPrefix and "XXXXXX".
bool is_staging_name(std::string_view name) {
  if (!name.starts_with(kStagingPrefix) || name.size() != kStagingPrefix.size() + 6) return false;
  for (const char c : name.substr(kStagingPrefix.size()))
    if (!is_ascii_alnum(c)) return false;
  return true;
}

// The folder at `path` opened and locked for this process, or none when it is gone, is not a
// folder (a link is not followed) or another process holds it.
UniqueFd lock_folder(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fd;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return UniqueFd(-1);
  }
  return fd;
}

// Whether `fd` is still the folder at `path`: a sweep of another process may have removed the
// folder between its creation and the lock.
bool still_at(int fd, const fs::path& path) {
  struct stat held{}, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

Staging::Staging(Staging&& other) noexcept : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
  other.path_.clear();
}

Staging::~Staging() {
  if (!path_.empty()) remove_quietly(path_);
}

std::expected<Installation, std::string> Installation::of_program(const fs::path& exe, std::string_view program) {
  if (!exe.is_absolute() || exe.filename() != program || exe.parent_path().filename() != "bin")
    return Error(std::string(kCannot));
  const fs::path release = exe.parent_path().parent_path();
  const fs::path releases = release.parent_path();
  if (releases.filename() != "releases") return Error(std::string(kCannot));
  const fs::path root = releases.parent_path();
  std::error_code ec;
  if (!fs::is_symlink(root / "current", ec)) return Error(std::string(kCannot));
  const fs::path current = fs::canonical(root / "current", ec);
  if (ec || current != fs::canonical(release, ec) || ec) return Error(std::string(kCannot));
  return Installation(root, std::string(program), release.filename().string());
}

std::size_t Installation::remove_abandoned_staging() const {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_, ec)) {
    if (!is_staging_name(entry.path().filename().string())) continue;
    // A held lock means an installation is filling the folder now.
    UniqueFd held = lock_folder(entry.path());
    if (held.get() < 0) continue;
    remove_quietly(entry.path());
    ++removed;
  }
  return removed;
}

std::expected<Staging, std::string> Installation::new_staging() const {
  (void)remove_abandoned_staging();
  // What an interrupted earlier attempt left: never named by `current`, so safe to drop.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_, ec))
    if (entry.path().filename().string().starts_with(kLinkPrefix)) remove_quietly(entry.path());
  // A sweep in another process may take a folder just made, before its lock is held; then the
  // next name is tried.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = (root_ / (std::string(kStagingPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return Error(os_error("cannot make a staging folder in " + root_.string()));
    const fs::path path(pattern);
    UniqueFd lock = lock_folder(path);
    if (lock.get() < 0 || !still_at(lock.get(), path)) continue;
    Staging staging{path, std::move(lock)};
    if (::mkdir(staging.tree_path().c_str(), 0755) != 0) return Error(os_error("cannot make a staging folder"));
    return staging;
  }
  return Error("cannot make a staging folder in " + root_.string() + ": another process keeps removing it");
}

std::expected<void, std::string> Installation::install(Staging staging, std::string_view version,
                                                       const InstallHook& hook) const {
  const auto step = [&](InstallStep s) -> std::expected<void, std::string> {
    return hook ? hook(s) : std::expected<void, std::string>{};
  };
  if (!is_file_name(version))
    return Error("the update's version \"" + std::string(version) + "\" cannot name a folder");
  const std::string name(version);
  if (name == running_) return Error("release " + name + " is the one running");
  const fs::path tree = staging.tree_path();
  const fs::path release = root_ / "releases" / name;
  const fs::path link = root_ / (std::string(kLinkPrefix) + random_suffix());

  if (auto ok = step(InstallStep::check_tree); !ok) return ok;
  if (auto ok = check_tree(tree, program_); !ok) return ok;
  if (auto ok = step(InstallStep::flush_tree); !ok) return ok;
  if (auto ok = flush_file_system(tree); !ok) return ok;

  if (auto ok = step(InstallStep::place_release); !ok) return ok;
  // A folder of this name is left from an attempt that ended before its switch, unless `current`
  // already names it, which only another installation of the same version can have done.
  std::error_code same_ec;
  if (fs::equivalent(root_ / "current", release, same_ec)) return Error("release " + name + " is already installed");
  remove_quietly(release);
  if (::rename(tree.c_str(), release.c_str()) != 0) return Error(os_error("cannot place the new release"));
  // Until the switch, a failure takes the placed release away again; the old one stays current.
  const auto undo = [&](std::expected<void, std::string> failed) {
    ::unlink(link.c_str());
    remove_quietly(release);
    return failed;
  };
  if (auto ok = flush_folder(release.parent_path()); !ok) return undo(ok);

  if (auto ok = step(InstallStep::make_link); !ok) return undo(ok);
  if (::symlink(("releases/" + name).c_str(), link.c_str()) != 0)
    return undo(Error(os_error("cannot link the new release")));
  if (auto ok = step(InstallStep::switch_link); !ok) return undo(ok);
  if (::rename(link.c_str(), (root_ / "current").c_str()) != 0)
    return undo(Error(os_error("cannot switch to the new release")));

  // The switch is made. What follows only makes it durable and tidies up; failing there must not
  // report a failure, since the new release is already the one that starts.
  if (step(InstallStep::flush_switch)) (void)flush_folder(root_);
  if (step(InstallStep::prune)) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_ / "releases", ec)) {
      const std::string other = entry.path().filename().string();
      if (other != name && other != running_) remove_quietly(entry.path());
    }
  }
  return {};
}

}  // namespace korrin_desktop::platform
