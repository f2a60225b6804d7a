/*
 * Gives the embedded page-bridge script as text and hands a copy of it to a window builder as that
 * window's initialization script.
 */
#include "shell/bridge_script.hpp"

#include <span>
#include <string>

namespace korrin_desktop::embedded {
extern const std::span<const unsigned char> web_bridge_js;
}

namespace korrin_desktop::shell {

std::string_view bridge_script() {
  const auto text = embedded::web_bridge_js;
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

void add_bridge_script(platform::WindowBuilder& builder) { builder.initialization_script(std::string(bridge_script())); }

}  // namespace korrin_desktop::shell
