#pragma once
// Runs a page's command from a command table: it makes the hop the entry asks for, hands the
// handler its call and sends the handler's result back in its reply kind.
//
//   bool dispatch_command(App& app, InvokeRequest& request) {
//     return run_command(all_commands(), &app, request);   // false: "Command NAME not found"
//   }
//
// A main-thread command has replied (or, answering later, has started) when run_command returns.
// A blocking-pool command moves the whole request to the pool, after waiting for its budget's
// slot where it has one, and replies from there; nothing waits for it, cancels it or counts it.

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "app/invoke.hpp"

namespace korrin_desktop::platform {

// False, with the request untouched, when `table` has no command of the request's name. `table`
// lives as long as the process: blocking-pool commands keep its entries. `app` is what handlers
// get from CommandCall::app.
[[nodiscard]] bool run_command(const CommandTable& table, App* app, InvokeRequest& request);

}  // namespace korrin_desktop::platform
