#include "program/main_window.hpp"

#include <algorithm>

#include "base/strict_json.hpp"
#include "fs/small_file.hpp"
#include "wire/shell_names.hpp"

namespace korrin_desktop::program {

bool window_state_has_main(std::string_view text) {
  // The strict reader refuses a byte-order mark and anything but white space after the value.
  const auto doc = platform::parse_strict_json(text);
  if (!doc) return false;
  const auto* members = doc->object();
  return members != nullptr && std::ranges::any_of(*members, [](const auto& member) { return member.first == platform::kMainLabel; });
}

bool main_window_maximized(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return true;
  const auto text = platform::read_small_file(*config_dir / platform::kWindowStateFileName);
  if (!text) return true;
  return !window_state_has_main(*text);
}

}  // namespace korrin_desktop::program
