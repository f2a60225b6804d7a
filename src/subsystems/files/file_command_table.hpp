#pragma once
// The file commands: reads, writes, listings, the three dialogs and the launch files.
// The program puts them into its one command table (program/commands.hpp).
//
//   auto table = platform::CommandTable::build({files::commands(), ...});

#include <span>

#include "app/command_table.hpp"

namespace korrin_desktop::files {

[[nodiscard]] std::span<const platform::CommandEntry> commands();

}  // namespace korrin_desktop::files
