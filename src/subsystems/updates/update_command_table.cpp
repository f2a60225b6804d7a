#include "updates/update_command_table.hpp"

#include "app/forward.hpp"
#include "updates/update_check.hpp"
#include "updates/updates.hpp"

namespace korrin_desktop::updates {
namespace {

using namespace platform;

// Looks at no argument. The check runs on the runtime and answers when it ends, or never when it
// restarts the shell.
CommandResult updates_check(CommandCall& call) {
  kr_updates_check(call.app(), call.take_responder());
  return AnswersLater{};
}

constexpr CommandEntry kCommands[] = {
    {"kr_updates_status", RunsOn::main_thread, forward<kr_updates_status, State<Updates>>},
    {"kr_updates_set_auto", RunsOn::main_thread, forward<kr_updates_set_auto, State<Updates>, Flag<"on">>},
    {"kr_updates_check", RunsOn::main_thread, updates_check},
};
static_assert(distinct_names(kCommands));

}  // namespace

std::span<const platform::CommandEntry> commands() { return kCommands; }

}  // namespace korrin_desktop::updates
