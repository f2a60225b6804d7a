#pragma once
// How the shell names itself to the maker's site and to the update feed: its product token and
// its version.
//
//   platform::user_agent("0.4.0")   // "Korrin-desktop/0.4.0"

#include <string>
#include <string_view>

namespace korrin_desktop::platform {

[[nodiscard]] inline std::string user_agent(std::string_view version) {
  return "Korrin-desktop/" + std::string(version);
}

}  // namespace korrin_desktop::platform
