#include "windows/window_command_table.hpp"

#include "app/try.hpp"
#include "files/grants.hpp"
#include "windows/suite.hpp"
#include "windows/suite_commands.hpp"

namespace korrin_desktop::windows {
namespace {

using platform::CommandCall;
using platform::CommandResult;
using platform::RunsOn;

CommandResult windows_open(CommandCall& call) {
  const nlohmann::json* value = KR_TRY(call.arg_value("args"));
  auto args = read_open_args(*value);
  if (!args) return std::unexpected(call.invalid_arg("args", args.error()));
  return kr_windows_open(call.app(), call.window(), call.state<Suite>(), call.state<files::Grants>(), *args);
}

CommandResult windows_list(CommandCall& call) { return kr_windows_list(call.app(), call.state<Suite>()); }

CommandResult windows_focus(CommandCall& call) {
  const std::string id = KR_TRY(call.arg_text("id"));
  return kr_windows_focus(call.app(), call.state<Suite>(), id);
}

CommandResult windows_focus_hub(CommandCall& call) { return kr_windows_focus_hub(call.app(), call.state<Suite>()); }

CommandResult close_window(CommandCall& call) { return kr_close_window(call.app(), call.window()); }

CommandResult set_fullscreen(CommandCall& call) {
  const bool on = KR_TRY(call.arg_bool("on"));
  return kr_set_fullscreen(call.app(), call.window(), on);
}

constexpr platform::CommandEntry kCommands[] = {
    {"kr_windows_open", RunsOn::main_thread, windows_open},
    {"kr_windows_list", RunsOn::main_thread, windows_list},
    {"kr_windows_focus", RunsOn::main_thread, windows_focus},
    {"kr_windows_focus_hub", RunsOn::main_thread, windows_focus_hub},
    {"kr_close_window", RunsOn::main_thread, close_window},
    {"kr_set_fullscreen", RunsOn::main_thread, set_fullscreen},
};

}  // namespace

std::span<const platform::CommandEntry> commands() { return kCommands; }

}  // namespace korrin_desktop::windows
