#pragma once
// The failed result of a std::expected<T, std::string> from a fixed text, so that a refusal reads
// as one short line:
//
//   if (path.empty()) return platform::failure("missing path");

#include <expected>
#include <string>
#include <string_view>

namespace korrin_desktop::platform {

[[nodiscard]] inline std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace korrin_desktop::platform
