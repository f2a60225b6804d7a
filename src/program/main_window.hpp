#pragma once
// The main window's start-up decisions.

#include <filesystem>
#include <optional>
#include <string_view>

namespace korrin_desktop::program {

// Whether the window-state file's content is one JSON value, an object with a member named
// exactly "main" (whatever its value).
[[nodiscard]] bool window_state_has_main(std::string_view text);

// The main window starts maximized unless the window-state file in `config_dir` has an entry for it.
[[nodiscard]] bool main_window_maximized(const std::optional<std::filesystem::path>& config_dir);

}  // namespace korrin_desktop::program
