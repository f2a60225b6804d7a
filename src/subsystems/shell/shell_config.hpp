#pragma once
// shell.json: the packager's description of the web app the shell shows.
//
//   const auto config = shell::read_shell_config(*shell::shell_json_path(app_root));
//   window.set_title(shell::display_name(config, "Dunmere"));
//
// A record in object form ({"app": "...", "name": "...", ...}) or array form (the fields in the
// order app, name, version, headers, suite, account, updates). The shell must start even with a
// broken file, so reading never fails: any invalid content gives the defaults for every field.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "updates/update_config.hpp"

namespace korrin_desktop::shell {

using updates::UpdateConfig;

struct ShellConfig {
  std::string app;
  std::string name;
  std::string version;
  std::map<std::string, std::string> headers;  // a name given twice keeps its last value
  bool suite = false;
  std::optional<bool> account;          // absent or null -> nullopt
  std::optional<UpdateConfig> updates;  // absent or null -> nullopt

  bool operator==(const ShellConfig&) const = default;
};

// The configuration the text describes, or the defaults when the text is not a valid one.
[[nodiscard]] ShellConfig parse_shell_config(std::string_view text);

// The configuration in `file`; the defaults when it is missing, unreadable or invalid. A file
// that is there but refused is a warning in the log with the reason; a missing one a debug line.
[[nodiscard]] ShellConfig read_shell_config(const std::filesystem::path& file);

// The name to show for the app: the configured name when not empty, else `product_name`.
[[nodiscard]] std::string display_name(const ShellConfig& config, std::string_view product_name);

}  // namespace korrin_desktop::shell
