/*
 * Lists the control commands the hub page may call. Each entry gives the thread the command runs
 * on and the handler bound through forward, whose arguments name, in the handler's parameter
 * order, where each parameter comes from.
 */
#include "control/control_command_table.hpp"

#include "app/forward.hpp"
#include "control/control.hpp"
#include "control/control_commands.hpp"
#include "windows/suite.hpp"

namespace korrin_desktop::control {
namespace {

using namespace platform;
using windows::Suite;

constexpr CommandEntry kCommands[] = {
    {"kr_control_start", RunsOn::main_thread, forward<kr_control_start, TheApp, Caller, State<Suite>, State<Control>>},
    {"kr_control_stop", RunsOn::main_thread, forward<kr_control_stop, Caller, State<Suite>, State<Control>>},
    {"kr_control_server", RunsOn::main_thread, forward<kr_control_server, Caller, State<Suite>, State<Control>>},
    {"kr_control_new_token", RunsOn::main_thread, forward<kr_control_new_token, Caller, State<Suite>, State<Control>>},
    {"kr_control_drop_session", RunsOn::main_thread,
     forward<kr_control_drop_session, Caller, State<Suite>, State<Control>, Text<"id">>},
    {"kr_control_reply", RunsOn::main_thread,
     forward<kr_control_reply, Caller, State<Control>, U64<"id">, Optional<"answer">, OptionalFlag<"missing">>},
};
// A repeated command name fails the build instead of shadowing another entry at run time.
static_assert(distinct_names(kCommands));

}  // namespace

std::span<const platform::CommandEntry> commands() { return kCommands; }

}  // namespace korrin_desktop::control
