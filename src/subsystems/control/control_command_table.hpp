#pragma once
// The control endpoint's commands, for the hub's page.
// The program puts them into its one command table (program/commands.hpp).
//
//   auto table = platform::CommandTable::build({control::commands(), ...});

#include <span>

#include "app/command_table.hpp"

namespace korrin_desktop::control {

[[nodiscard]] std::span<const platform::CommandEntry> commands();

}  // namespace korrin_desktop::control
