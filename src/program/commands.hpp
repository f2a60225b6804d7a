#pragma once
// The one table of the shell's commands, put together from the subsystems' own tables.
//
//   const platform::CommandEntry* entry = all_commands().find("kr_info");

#include <cstddef>

#include "app/command_table.hpp"

namespace korrin_desktop::program {

// The shell has this many commands; a table of any other size is a program fault.
inline constexpr std::size_t kCommandCount = 31;

// Built on first use, which main makes at start-up: a name declared twice, or a number of
// commands other than kCommandCount, ends the process there.
[[nodiscard]] const platform::CommandTable& all_commands();

}  // namespace korrin_desktop::program
