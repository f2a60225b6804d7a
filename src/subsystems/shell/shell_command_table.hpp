#pragma once
// The shell core's own command, kr_info.
// The program puts them into its one command table (program/commands.hpp).
//
//   auto table = platform::CommandTable::build({shell::commands(), ...});

#include <span>

#include "app/command_table.hpp"

namespace korrin_desktop::shell {

[[nodiscard]] std::span<const platform::CommandEntry> commands();

}  // namespace korrin_desktop::shell
