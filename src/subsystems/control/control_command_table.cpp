#include "control/control_command_table.hpp"

#include "app/try.hpp"
#include "control/control.hpp"
#include "control/control_commands.hpp"
#include "windows/suite.hpp"

namespace korrin_desktop::control {
namespace {

using platform::CommandCall;
using platform::CommandResult;
using platform::RunsOn;
using windows::Suite;

CommandResult control_start(CommandCall& call) {
  return kr_control_start(call.app(), call.window(), call.state<Suite>(), call.state<Control>());
}

CommandResult control_stop(CommandCall& call) {
  return kr_control_stop(call.window(), call.state<Suite>(), call.state<Control>());
}

CommandResult control_server(CommandCall& call) {
  return kr_control_server(call.window(), call.state<Suite>(), call.state<Control>());
}

CommandResult control_new_token(CommandCall& call) {
  return kr_control_new_token(call.window(), call.state<Suite>(), call.state<Control>());
}

CommandResult control_drop_session(CommandCall& call) {
  const std::string id = KR_TRY(call.arg_text("id"));
  return kr_control_drop_session(call.window(), call.state<Suite>(), call.state<Control>(), id);
}

CommandResult control_reply(CommandCall& call) {
  const std::uint64_t id = KR_TRY(call.arg_u64("id"));
  std::optional<nlohmann::json> answer = KR_TRY(call.arg_optional("answer"));
  const std::optional<bool> missing = KR_TRY(call.arg_optional_bool("missing"));
  return kr_control_reply(call.window(), call.state<Control>(), id, std::move(answer), missing);
}

constexpr platform::CommandEntry kCommands[] = {
    {"kr_control_start", RunsOn::main_thread, control_start},
    {"kr_control_stop", RunsOn::main_thread, control_stop},
    {"kr_control_server", RunsOn::main_thread, control_server},
    {"kr_control_new_token", RunsOn::main_thread, control_new_token},
    {"kr_control_drop_session", RunsOn::main_thread, control_drop_session},
    {"kr_control_reply", RunsOn::main_thread, control_reply},
};

}  // namespace

std::span<const platform::CommandEntry> commands() { return kCommands; }

}  // namespace korrin_desktop::control
