#pragma once
// The window commands: the suite's app windows, focus, closing and fullscreen.
// The program puts them into its one command table (program/commands.hpp).
//
//   auto table = platform::CommandTable::build({windows::commands(), ...});

#include <span>

#include "app/command_table.hpp"

namespace korrin_desktop::windows {

[[nodiscard]] std::span<const platform::CommandEntry> commands();

}  // namespace korrin_desktop::windows
