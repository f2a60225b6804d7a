#pragma once
// kr_info: which window the page runs in and what the shell hosts.

#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/shell_config.hpp"

namespace korrin_desktop::shell {

[[nodiscard]] nlohmann::json kr_info(std::string_view shell_version, std::string_view window_id,
                                     const ShellConfig& cfg);

}  // namespace korrin_desktop::shell
