#include "shell/shell_command_table.hpp"

#include "shell/info.hpp"
#include "shell/shell_config.hpp"

namespace korrin_desktop::shell {
namespace {

using namespace platform;

// Looks at no argument, so any body is accepted.
CommandResult info(CommandCall& call) {
  return kr_info(call.app().manifest().version, call.window(), call.state<ShellConfig>());
}

constexpr CommandEntry kCommands[] = {
    {"kr_info", RunsOn::main_thread, info},
};
static_assert(distinct_names(kCommands));

}  // namespace

std::span<const platform::CommandEntry> commands() { return kCommands; }

}  // namespace korrin_desktop::shell
