#pragma once
// Where the web app's files lie, and where its shell.json is.
//
//   const auto root = shell::find_app_root(folders.resource, env_value("KORRIN_DESKTOP_ROOT"));
//   if (const auto file = shell::shell_json_path(root)) config = shell::read_shell_config(*file);
//
// The packaged app lives in the resource folder's "app" folder. A developer running the shell
// against a web app elsewhere points KORRIN_DESKTOP_ROOT at it; the variable is only consulted
// when the packaged app has no index.html, so an installed build cannot be redirected by it.

#include <filesystem>
#include <optional>
#include <string>

namespace korrin_desktop::shell {

// `resource_dir`: the resource folder, or nullopt when it cannot be resolved (the app is then
// looked for in the working folder). `env_root`: the value of KORRIN_DESKTOP_ROOT, or nullopt when
// the variable is unset. The variable's value is taken as it is, even when empty or naming
// nothing.
[[nodiscard]] std::filesystem::path find_app_root(
    const std::optional<std::filesystem::path>& resource_dir,
    const std::optional<std::string>& env_root);

// Says in the log which folder `find_app_root` chose and why (debug), and warns when that folder
// holds no index.html: the person then sees only a "Not found" page in a window of the shell's
// name, with nothing pointing at the folder or at KORRIN_DESKTOP_ROOT.
void log_app_root(const std::optional<std::filesystem::path>& resource_dir,
                  const std::optional<std::string>& env_root, const std::filesystem::path& root);

// The shell.json beside an app root: in the root's parent folder. nullopt when the root has no
// parent (the empty path, or "/" alone). A single relative name has the working folder as its
// parent, giving the relative "shell.json".
[[nodiscard]] std::optional<std::filesystem::path> shell_json_path(
    const std::filesystem::path& app_root);

}  // namespace korrin_desktop::shell
