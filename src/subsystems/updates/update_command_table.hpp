#pragma once
// The update commands: the status, the automatic check's switch and a check the person asked for.
// The program puts them into its one command table (program/commands.hpp).
//
//   auto table = platform::CommandTable::build({updates::commands(), ...});

#include <span>

#include "app/command_table.hpp"

namespace korrin_desktop::updates {

[[nodiscard]] std::span<const platform::CommandEntry> commands();

}  // namespace korrin_desktop::updates
