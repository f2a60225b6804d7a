#include "shell/app_root.hpp"

#include <system_error>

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

}  // namespace

std::filesystem::path find_app_root(const std::optional<std::filesystem::path>& resource_dir,
                                    const std::optional<std::string>& env_root) {
  auto root = resource_dir ? *resource_dir / "app" : std::filesystem::path{};
  if (has_index(root) || !env_root) return root;
  return std::filesystem::path(*env_root);
}

std::optional<std::filesystem::path> shell_json_path(const std::filesystem::path& app_root) {
  const std::filesystem::path trimmed(without_trailing_separators(app_root.native()));
  if (trimmed.empty() || trimmed == "/") return std::nullopt;
  return trimmed.parent_path() / platform::kShellConfigFileName;
}

}  // namespace korrin_desktop::shell
