#pragma once
// The setup hook: runs once on the main thread when the event loop is ready, before any window
// exists. It finds the web root, reads shell.json, creates the shared state and opens the main window.

#include <expected>
#include <string>

#include "app/app.hpp"

namespace korrin_desktop::program {

[[nodiscard]] std::expected<void, std::string> setup_shell(platform::App& app);

}  // namespace korrin_desktop::program
