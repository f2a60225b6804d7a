/*
 * Hands each page call to run_command with the shell's one table and the app.
 */
#include "program/dispatch.hpp"

#include "app/command_runner.hpp"
#include "program/commands.hpp"

namespace korrin_desktop::program {

bool dispatch_command(platform::App& app, platform::InvokeRequest& request) {
  return platform::run_command(all_commands(), &app, request);
}

}  // namespace korrin_desktop::program
