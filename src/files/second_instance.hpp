#pragma once
// What the running shell does when the program is started again.

#include <string>
#include <vector>

#include "platform/app.hpp"

namespace korrin_desktop::files {

// Runs on the main thread with the second start's arguments (program name first) and working folder.
void on_second_instance(platform::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace korrin_desktop::files
