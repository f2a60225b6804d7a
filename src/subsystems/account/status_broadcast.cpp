/*
 * Sets the account status and pushes it to every window's page. publish_status stores the status
 * unconditionally, while publish_status_if stores it only as a compare-and-swap; both then queue
 * one script per change onto the main thread.
 */
#include "account/status_broadcast.hpp"

#include "app/app.hpp"
#include "base/main_thread.hpp"
#include "app/window.hpp"

namespace korrin_desktop::account {

std::string status_script(const AccountStatus& status) {
  return "window.__krDesktopAccount&&window.__krDesktopAccount(" + status_json(status) + ")";
}

namespace {

void show_everywhere(platform::App& app, const AccountStatus& status) {
  // The script is built on the calling thread and captured by value; app is captured by reference
  // and must outlive the queued job.
  platform::run_on_main([&app, script = status_script(status)] {
    for (platform::Window* window : app.windows()) window->eval(script);
  });
}

}  // namespace

void publish_status(Account& account, platform::App& app, const AccountStatus& status) {
  // Stored first, so that a page asking for the status when it hears of the change gets this one.
  account.store_status(status);
  show_everywhere(app, status);
}

bool publish_status_if(Account& account, platform::App& app, const AccountStatus& expected,
                       const AccountStatus& status) {
  // exchange_status swaps only while the current status still equals expected; otherwise nothing
  // is shown.
  if (!account.exchange_status(expected, status)) return false;
  show_everywhere(app, status);
  return true;
}

void end_sign_in(Account& account, platform::App& app, std::string reason, std::string message) {
  publish_status(account, app, {.state = "signed_out", .reason = std::move(reason), .message = std::move(message)});
}

}  // namespace korrin_desktop::account
