#pragma once
// The sign-in window: a small window of the shell's own, labelled "account", on the built-in
// sign-in page, which drives the whole device-code sign-in through the page bridge.
//
//   auto opened = kr_account_window(app);   // main thread; builds the window or raises it

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace korrin_desktop::account {

// Opens the sign-in window (null), or takes the open one out of the minimised state and focuses it.
// Fails with "off: this build has no sign-in" when sign-in is off. Main thread.
[[nodiscard]] std::expected<nlohmann::json, std::string> kr_account_window(platform::App& app);

}  // namespace korrin_desktop::account
