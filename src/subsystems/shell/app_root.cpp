#include "shell/app_root.hpp"

#include <system_error>

#include "base/log.hpp"
#include "wire/shell_names.hpp"

namespace korrin_desktop::shell {
namespace {

// Following links, so that a packager may link index.html from elsewhere; anything that cannot
// be examined counts as missing.
bool has_index(const std::filesystem::path& root) {
  std::error_code ec;
  return std::filesystem::is_regular_file(root / "index.html", ec);
}

// The path without trailing separators and trailing "." components, so that its last component
// is the last folder it names: "/a/app/" and "/a/app/." both end in "app". std::filesystem would
// otherwise see an empty or "." file name there and give "/a/app" as the parent.
std::string without_trailing_separators(std::string text) {
  for (;;) {
    if (text.size() > 1 && text.ends_with('/')) {
      text.pop_back();
    } else if (text.size() > 1 && text.ends_with("/.")) {
      text.pop_back();
    } else {
      return text;
    }
  }
}

// A folder as a reader of the log can find it: a relative one (or the empty path) lies in the
// working folder, which the reader may not know.
std::string shown(const std::filesystem::path& folder) {
  if (folder.is_absolute()) return folder.string();
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return folder.empty() ? "the working folder" : folder.string();
  return folder.empty() ? cwd.string() : (cwd / folder).string();
}

std::filesystem::path packaged_root(const std::optional<std::filesystem::path>& resource_dir) {
  return resource_dir ? *resource_dir / "app" : std::filesystem::path{};
}

}  // namespace

std::filesystem::path find_app_root(const std::optional<std::filesystem::path>& resource_dir,
                                    const std::optional<std::string>& env_root) {
  auto root = packaged_root(resource_dir);
  if (has_index(root) || !env_root) return root;
  return std::filesystem::path(*env_root);
}

void log_app_root(const std::optional<std::filesystem::path>& resource_dir,
                  const std::optional<std::string>& env_root, const std::filesystem::path& root) {
  const auto packaged = packaged_root(resource_dir);
  const std::string where = resource_dir ? "the resource folder's app folder"
                                         : "the working folder, as the resource folder cannot be resolved";
  if (has_index(packaged)) {
    platform::log_debug("serving the app from " + shown(root) + " (" + where + ")");
    if (env_root)
      platform::log_debug("KORRIN_DESKTOP_ROOT=" + *env_root + " is ignored: " + shown(packaged) +
                          " holds an index.html");
    return;
  }
  if (env_root) {
    platform::log_debug("serving the app from " + shown(root) + " (KORRIN_DESKTOP_ROOT, as " + shown(packaged) +
                        " holds no index.html)");
  } else {
    platform::log_debug("serving the app from " + shown(root) + " (" + where + "; KORRIN_DESKTOP_ROOT is not set)");
  }
  if (!has_index(root))
    platform::log_warning("no index.html in " + shown(root) + ", the folder served: the app's pages answer \"Not found\"");
}

std::optional<std::filesystem::path> shell_json_path(const std::filesystem::path& app_root) {
  const std::filesystem::path trimmed(without_trailing_separators(app_root.native()));
  if (trimmed.empty() || trimmed == "/") return std::nullopt;
  return trimmed.parent_path() / platform::kShellConfigFileName;
}

}  // namespace korrin_desktop::shell
