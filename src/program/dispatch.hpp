#pragma once
// The command dispatcher: the only way in which a page reaches the shell. Synchronous commands
// run at once on the main thread; asynchronous ones move into a task of the runtime.

#include "app/app.hpp"
#include "app/invoke.hpp"

namespace korrin_desktop::program {

// Whether the name is one of the shell's commands (and it has replied or will); false leaves the
// request untouched, and the page's call is refused with "Command NAME not found".
[[nodiscard]] bool dispatch_command(platform::App& app, platform::InvokeRequest& request);

}  // namespace korrin_desktop::program
