#pragma once
// The one table of the shell's commands, put together from the subsystems' own tables.
//
//   const platform::CommandEntry* entry = all_commands().find("kr_info");

#include <span>

#include "app/command_table.hpp"

namespace korrin_desktop::program {

// The subsystems' tables, in the order the table is put together from.
[[nodiscard]] std::span<const std::span<const platform::CommandEntry>> command_parts();

// Built on first use, which main makes at start-up: a name declared twice ends the process there.
[[nodiscard]] const platform::CommandTable& all_commands();

}  // namespace korrin_desktop::program
