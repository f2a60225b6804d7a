#include "main/main_window.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace korrin_desktop::core {

bool window_state_has_main(std::string_view text) {
  // nlohmann skips a byte-order mark, which is no part of a JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  return !doc.is_discarded() && doc.is_object() && doc.contains("main");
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

}  // namespace korrin_desktop::core
