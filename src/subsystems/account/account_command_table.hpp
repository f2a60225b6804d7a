#pragma once
// The account commands: the sign-in, its window and the proxy to the maker's site.
// The program puts them into its one command table (program/commands.hpp).
//
//   auto table = platform::CommandTable::build({account::commands(), ...});

#include <span>

#include "app/command_table.hpp"

namespace korrin_desktop::account {

[[nodiscard]] std::span<const platform::CommandEntry> commands();

}  // namespace korrin_desktop::account
