#include "fs/temp_name.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include "base/ascii.hpp"

namespace korrin_desktop::platform {
namespace {

constexpr std::string_view kMarker = ".kr-";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::size_t kMaxName = 255;  // NAME_MAX of the file systems the shell writes to
// The longest tail after the stem: the marker, 20 digits of process id, "-", 9 digits of
// nanoseconds, "-", 10 digits of attempt and the suffix.
constexpr std::size_t kMaxTail = kMarker.size() + 20 + 1 + 9 + 1 + 10 + kSuffix.size();
constexpr std::size_t kMaxStem = kMaxName - kMaxTail;
constexpr std::size_t kHashDigits = 16;

std::uint64_t name_hash(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string hex(std::uint64_t value) {
  std::string out(kHashDigits, '0');
  for (auto it = out.rbegin(); it != out.rend(); ++it, value >>= 4) *it = kLowerHexDigits[value & 0xF];
  return out;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The part before the marker: "." and the name, or, for a long name, "." and a prefix of it,
// "~" and the hash of the whole name.
std::string stem(std::string_view file_name) {
  if (1 + file_name.size() <= kMaxStem) return "." + std::string(file_name);
  std::size_t keep = kMaxStem - 2 - kHashDigits;
  while (keep > 0 && is_continuation(file_name[keep])) --keep;
  return "." + std::string(file_name.substr(0, keep)) + "~" + hex(name_hash(file_name));
}

// Reads a decimal number of at most `max_digits` digits at the start of `text`.
std::optional<std::uint64_t> take_number(std::string_view& text, std::size_t max_digits) {
  std::size_t n = 0;
  std::uint64_t value = 0;
  while (n < text.size() && n < max_digits && is_ascii_digit(text[n])) {
    value = value * 10 + static_cast<std::uint64_t>(text[n] - '0');
    ++n;
  }
  if (n == 0 || n == text.size() || is_ascii_digit(text[n])) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

bool writer_runs(std::uint64_t pid) {
  if (pid == static_cast<std::uint64_t>(::getpid())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::uint32_t clock_nanoseconds() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::uint32_t>(now.tv_nsec);
}

}  // namespace

std::string temp_file_name(std::string_view file_name, std::uint64_t process_id, std::uint32_t nanoseconds,
                           int attempt) {
  std::string name = stem(file_name);
  name += kMarker;
  name += std::to_string(process_id) + "-" + std::to_string(nanoseconds);
  if (attempt > 0) name += "-" + std::to_string(attempt);
  return name += kSuffix;
}

std::string current_temp_name(std::string_view file_name, int attempt) {
  return temp_file_name(file_name, static_cast<std::uint64_t>(::getpid()), clock_nanoseconds(), attempt);
}

std::optional<std::uint64_t> temp_file_writer(std::string_view entry, std::string_view file_name) {
  const std::string prefix = stem(file_name) + std::string(kMarker);
  if (!entry.starts_with(prefix) || !entry.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = entry.substr(prefix.size());
  const auto pid = take_number(rest, 10);
  if (!pid || !rest.starts_with('-')) return std::nullopt;
  rest.remove_prefix(1);
  if (!take_number(rest, 9)) return std::nullopt;
  if (rest.starts_with('-')) {
    rest.remove_prefix(1);
    if (!take_number(rest, 10)) return std::nullopt;
  }
  if (rest != kSuffix) return std::nullopt;
  return pid;
}

std::size_t remove_stale_temp_files(const std::string& folder, std::initializer_list<std::string_view> file_names) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    std::optional<std::uint64_t> pid;
    for (const auto file_name : file_names)
      if ((pid = temp_file_writer(name, file_name))) break;
    // Process ids are positive and fit a pid_t; anything else was not named by a writer.
    if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT_MAX) || writer_runs(*pid)) continue;
    struct stat status {};
    if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace korrin_desktop::platform
