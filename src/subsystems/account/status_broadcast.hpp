#pragma once
// Changing the account status and telling every page about it.
//
//   publish_status(acct, app, {.state = "signed_in", .user = user});
//   end_sign_in(acct, app, "denied", "The sign-in was turned down on the website.");

#include <string>

#include "account/account.hpp"

namespace korrin_desktop::platform {
class App;
}

namespace korrin_desktop::account {

// Stores `status` as the current one, then (on the main thread, in the order of the calls)
// evaluates "window.__krDesktopAccount&&window.__krDesktopAccount(STATUS)" in every web view.
// Any thread; never fails.
void publish_status(Account& account, platform::App& app, const AccountStatus& status);

// Publishes `status` only while the current status still equals `expected`; false when it changed.
[[nodiscard]] bool publish_status_if(Account& account, platform::App& app, const AccountStatus& expected,
                                     const AccountStatus& status);

// Publishes "signed_out" with this reason and message.
void end_sign_in(Account& account, platform::App& app, std::string reason, std::string message);

// The script that hands `status` to a page.
[[nodiscard]] std::string status_script(const AccountStatus& status);

}  // namespace korrin_desktop::account
