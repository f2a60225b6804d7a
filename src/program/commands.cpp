/*
 * Assembles the shell's single command table from six subsystems' entry lists. command_parts keeps
 * those spans in a function-local static array, so the span it returns stays valid. all_commands
 * builds the CommandTable on its first call and ends the process through platform::fatal if the
 * build reports an error.
 */
#include "program/commands.hpp"

#include "account/account_command_table.hpp"
#include "base/fatal.hpp"
#include "control/control_command_table.hpp"
#include "files/file_command_table.hpp"
#include "shell/shell_command_table.hpp"
#include "updates/update_command_table.hpp"
#include "windows/window_command_table.hpp"

namespace korrin_desktop::program {

std::span<const std::span<const platform::CommandEntry>> command_parts() {
  static const std::span<const platform::CommandEntry> parts[] = {
      shell::commands(),   files::commands(),   account::commands(),
      windows::commands(), control::commands(), updates::commands(),
  };
  return parts;
}

const platform::CommandTable& all_commands() {
  static const platform::CommandTable* table = [] {
    auto built = platform::CommandTable::build(command_parts());
    if (!built) platform::fatal("the command table: " + built.error());
    // Never deleted, so the table is never destroyed at exit.
    return new platform::CommandTable(std::move(*built));
  }();
  return *table;
}

}  // namespace korrin_desktop::program
