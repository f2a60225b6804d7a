#pragma once
// The application manifest of this build, from values compiled into the program.

#include <string_view>

#include "app/manifest.hpp"
#include "shell/build_settings.hpp"

namespace korrin_desktop::shell {

// Built once, on a thread of its own with a large stack, before the application exists.
[[nodiscard]] platform::Manifest build_manifest();

// Only the main window's geometry is kept between starts.
[[nodiscard]] bool is_main_label(std::string_view label);

}  // namespace korrin_desktop::shell
