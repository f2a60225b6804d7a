#pragma once
// The command dispatcher: the only way in which a page reaches the shell. It runs the command of
// the call's name from the shell's one table (program/commands.hpp): main-thread commands at once,
// blocking-pool commands on the runtime's blocking pool.

#include "app/app.hpp"
#include "app/invoke.hpp"

namespace korrin_desktop::program {

// Whether the name is one of the shell's commands (and it has replied or will); false leaves the
// request untouched, and the page's call is refused with "Command NAME not found".
[[nodiscard]] bool dispatch_command(platform::App& app, platform::InvokeRequest& request);

}  // namespace korrin_desktop::program
