#pragma once
// The URL rules of the app's windows.
//
//   platform::Url start = app_url("index.html");        // korrin://localhost/index.html
//   if (is_own_url(start)) { ... }                       // stays inside the app's windows

#include <string_view>

#include "platform/url.hpp"

namespace korrin_desktop::windows {

inline constexpr std::string_view kAppScheme = "korrin";

// The URL of a page of the app, resolved against korrin://localhost/. The callers pass fixed
// relative paths, so a failure is a program fault and ends the process.
[[nodiscard]] platform::Url app_url(std::string_view relative);

// Whether a URL may be shown inside the app's own windows: the app scheme, blob:, data: and
// about: URLs, and http(s) URLs of the host "korrin.localhost" on any port.
[[nodiscard]] bool is_own_url(const platform::Url& url);

}  // namespace korrin_desktop::windows
