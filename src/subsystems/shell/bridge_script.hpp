#pragma once
// The page bridge: the script that defines window.korrinDesktop in the main frame of every app
// window, added after the flags script.

#include <string_view>

#include "app/window.hpp"

namespace korrin_desktop::shell {

[[nodiscard]] std::string_view bridge_script();
void add_bridge_script(platform::WindowBuilder& builder);

}  // namespace korrin_desktop::shell
