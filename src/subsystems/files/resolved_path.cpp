#include "files/resolved_path.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "fs/path_components.hpp"

namespace korrin_desktop::files {
namespace {

// The limit the system itself puts on links followed in one lookup.
constexpr int kMaxLinks = 40;

// The components still to walk, the next one last.
using Pending = std::vector<std::string>;

void push_components(Pending& pending, std::string_view path) {
  const auto parts = platform::path_components(path);
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) pending.emplace_back(part->text);
}

std::optional<std::string> read_link(const std::string& path) {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

void drop_last(std::string& done) {
  const auto slash = done.rfind('/');
  done.resize(slash == std::string::npos ? 0 : slash);
}

// Walks `pending` from `done`, a resolved part (without a trailing "/"; empty for the root).
std::optional<std::string> walk(Pending pending, std::string done, bool existing) {
  int links = 0;
  while (!pending.empty()) {
    const std::string component = std::move(pending.back());
    pending.pop_back();
    if (component == "..") {
      // Above a component that does not exist the system would stop; guessing could only widen.
      if (!existing) return std::nullopt;
      drop_last(done);
      continue;
    }
    std::string next = done + "/" + component;
    struct stat status {};
    if (!existing || ::lstat(next.c_str(), &status) != 0) {
      // From here on nothing exists to hold a link, and the system will not get further either.
      existing = false;
      done = std::move(next);
      continue;
    }
    if (!S_ISLNK(status.st_mode)) {
      done = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    const auto target = read_link(next);
    if (!target) return std::nullopt;
    if (target->starts_with('/')) done.clear();
    push_components(pending, *target);
  }
  return done.empty() ? std::string("/") : done;
}

}  // namespace

std::optional<std::string> resolve_links(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
  Pending pending;
  push_components(pending, path);
  return walk(std::move(pending), {}, true);
}

std::optional<std::string> resolve_links_in(const std::string& resolved_folder, std::string_view name) {
  if (!resolved_folder.starts_with('/') || name.find('\0') != std::string_view::npos) return std::nullopt;
  Pending pending;
  push_components(pending, name);
  struct stat status {};
  const bool existing = ::lstat(resolved_folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  return walk(std::move(pending), resolved_folder == "/" ? std::string() : resolved_folder, existing);
}

bool lies_within(std::string_view location, std::string_view grant, bool folder) {
  if (grant.empty() || grant == "/") return false;
  if (location == grant) return true;
  return folder && location.size() > grant.size() && location.starts_with(grant) && location[grant.size()] == '/';
}

}  // namespace korrin_desktop::files
