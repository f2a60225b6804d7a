/*
 * Builds the kr_info answer: one JSON object that joins the shell's version and the window id with
 * the app fields from shell.json.
 */
#include "shell/info.hpp"

#include <string>

namespace korrin_desktop::shell {

nlohmann::json kr_info(std::string_view shell_version, std::string_view window_id, const ShellConfig& cfg) {
  return {
      {"app", cfg.app},
      {"name", cfg.name},
      {"platform", "linux"},
      {"shell", std::string(shell_version)},
      {"suite", cfg.suite},
      {"version", cfg.version},
      {"windowId", std::string(window_id)},
  };
}

}  // namespace korrin_desktop::shell
