#pragma once
// The folders the application keeps its files in.
//
// - resource folder: where the program's resources lie. In a build tree (the program's folder
//   holds CMakeCache.txt) it is the build folder itself; in an installed build it is
//   PREFIX/lib/PROGRAM next to PREFIX/bin/PROGRAM.
// - application data folder: $XDG_DATA_HOME/IDENTIFIER (~/.local/share/IDENTIFIER).
// - application config folder: $XDG_CONFIG_HOME/IDENTIFIER (~/.config/IDENTIFIER).
// Each is none when it cannot be resolved.

#include <filesystem>
#include <optional>
#include <string_view>

namespace korrin_desktop::platform {

struct Folders {
  std::optional<std::filesystem::path> resource;
  std::optional<std::filesystem::path> app_data;
  std::optional<std::filesystem::path> app_config;
};

[[nodiscard]] Folders resolve_folders(std::string_view identifier, std::string_view program_name);

}  // namespace korrin_desktop::platform
