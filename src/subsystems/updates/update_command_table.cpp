#include "updates/update_command_table.hpp"

#include "app/try.hpp"
#include "updates/update_check.hpp"
#include "updates/updates.hpp"

namespace korrin_desktop::updates {
namespace {

using platform::CommandCall;
using platform::CommandResult;
using platform::RunsOn;

CommandResult updates_status(CommandCall& call) { return kr_updates_status(call.state<Updates>()); }

CommandResult updates_set_auto(CommandCall& call) {
  const bool on = KR_TRY(call.arg_bool("on"));
  return kr_updates_set_auto(call.state<Updates>(), on);
}

// Looks at no argument. The check runs on the runtime and answers when it ends, or never when it
// restarts the shell.
CommandResult updates_check(CommandCall& call) {
  kr_updates_check(call.app(), call.take_responder());
  return platform::AnswersLater{};
}

constexpr platform::CommandEntry kCommands[] = {
    {"kr_updates_status", RunsOn::main_thread, updates_status},
    {"kr_updates_set_auto", RunsOn::main_thread, updates_set_auto},
    {"kr_updates_check", RunsOn::main_thread, updates_check},
};

}  // namespace

std::span<const platform::CommandEntry> commands() { return kCommands; }

}  // namespace korrin_desktop::updates
