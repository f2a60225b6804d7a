#include "program/main_window.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/strict_json.hpp"

namespace korrin_desktop::program {

bool window_state_has_main(std::string_view text) {
  // The strict reader refuses a byte-order mark and anything but white space after the value.
  const auto doc = platform::parse_strict_json(text);
  if (!doc) return false;
  const auto* members = doc->object();
  return members != nullptr && std::ranges::any_of(*members, [](const auto& member) { return member.first == "main"; });
}

bool main_window_maximized(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return true;
  std::ifstream in(*config_dir / ".window-state.json", std::ios::binary);
  if (!in) return true;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return true;
  return !window_state_has_main(text.str());
}

}  // namespace korrin_desktop::program
