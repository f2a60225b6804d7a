#pragma once
// The command dispatcher: the only way in which a page reaches the shell. Synchronous commands
// run at once on the main thread; asynchronous ones move into a task of the runtime.

#include "platform/app.hpp"
#include "platform/invoke.hpp"

namespace korrin_desktop::core {

// Whether the name is one of the shell's commands (and it has replied or will); false leaves the
// request untouched, and the page's call is refused with "Command NAME not found".
[[nodiscard]] bool dispatch_command(platform::App& app, platform::InvokeRequest& request);

}  // namespace korrin_desktop::core
