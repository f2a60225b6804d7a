#pragma once
// The application manifest of this build, from values compiled into the program.

#include <string_view>

#include "app/manifest.hpp"

namespace korrin_desktop::shell {

inline constexpr std::string_view kProductName = "Dunmere";
inline constexpr std::string_view kProgramName = "dunmere";
inline constexpr std::string_view kVersion = KORRIN_VERSION;
inline constexpr std::string_view kIdentifier = KORRIN_APP_IDENTIFIER;
inline constexpr std::string_view kSiteBase = KORRIN_SITE_BASE;
inline constexpr std::string_view kSiteHost = KORRIN_SITE_HOST;

// Built once, on a thread of its own with a large stack, before the application exists.
[[nodiscard]] platform::Manifest build_app_context();

// Only the main window's geometry is kept between starts.
[[nodiscard]] bool is_main_label(std::string_view label);

}  // namespace korrin_desktop::shell
