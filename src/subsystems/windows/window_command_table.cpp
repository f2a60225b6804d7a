/*
 * Builds the window subsystem's command entries, each pairing a command name with the thread it
 * runs on and its handler. Most handlers are made by forward, from the app, the caller, state and
 * named arguments; kr_windows_open reads its own "args". commands() hands the table out for the
 * program's one command table.
 */
#include "windows/window_command_table.hpp"

#include "app/forward.hpp"
#include "app/try.hpp"
#include "files/grants.hpp"
#include "windows/suite.hpp"
#include "windows/suite_commands.hpp"

namespace korrin_desktop::windows {
namespace {

using namespace platform;

// `args` has a reader of its own, whose refusal is framed as the argument readers' are.
CommandResult windows_open(CommandCall& call) {
  const nlohmann::json* value = KR_TRY(call.arg_value("args"));
  auto args = read_open_args(*value);
  if (!args) return std::unexpected(call.invalid_arg("args", args.error()));
  return kr_windows_open(call.app(), call.window(), call.state<Suite>(), call.state<files::Grants>(), *args);
}

// All six entries run on the main thread.
constexpr CommandEntry kCommands[] = {
    {"kr_windows_open", RunsOn::main_thread, windows_open},
    {"kr_windows_list", RunsOn::main_thread, forward<kr_windows_list, TheApp, State<Suite>>},
    {"kr_windows_focus", RunsOn::main_thread, forward<kr_windows_focus, TheApp, State<Suite>, Text<"id">>},
    {"kr_windows_focus_hub", RunsOn::main_thread, forward<kr_windows_focus_hub, TheApp, State<Suite>>},
    {"kr_close_window", RunsOn::main_thread, forward<kr_close_window, TheApp, Caller>},
    {"kr_set_fullscreen", RunsOn::main_thread, forward<kr_set_fullscreen, TheApp, Caller, Flag<"on">>},
};
// Checked at compile time, so two entries with the same name stop the build.
static_assert(distinct_names(kCommands));

}  // namespace

// The span views a constant array at namespace scope, so it stays valid for the whole run.
std::span<const platform::CommandEntry> commands() { return kCommands; }

}  // namespace korrin_desktop::windows
