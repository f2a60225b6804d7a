#pragma once
// Shared state of the sign-in to the maker's site: created once by the setup, never replaced.
// The status and the attempt number each have a lock of their own; no code holds both, and
// neither is held across an HTTP call, a credential-store call or a script evaluation.
//
//   auto& acct = app.state().get<account::Account>();
//   const std::uint64_t attempt = acct.next_attempt();   // any older polling thread is now stale
//   ...
//   if (!acct.is_current_attempt(attempt)) return;

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "account/account_status.hpp"

namespace korrin_desktop::account {

// The refusal of every sign-in command in a build without sign-in.
inline constexpr std::string_view kSignInOff = "off: this build has no sign-in";

class Account {
 public:
  // The status starts as "unknown" when sign-in is enabled and as "off" otherwise.
  Account(std::string site_, std::string identifier_, std::string device_name_, bool enabled_);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const std::string site;         // the site's base address, e.g. "https://korrin.app"
  const std::string identifier;   // the application identifier: the credential store's service
  const std::string device_name;  // sent with every device-code request
  const bool enabled;             // false only when shell.json sets "account" to false

  // A copy of the current status.
  [[nodiscard]] AccountStatus status_snapshot() const;
  // Replaces the status without telling any page (publish_status tells them).
  void store_status(AccountStatus status);
  // Replaces the status only while it still equals `expected`: work done on a snapshot must not
  // undo a change another thread made meanwhile (a sign-out, a new code). False when it changed.
  [[nodiscard]] bool exchange_status(const AccountStatus& expected, AccountStatus status);

  // Makes every running attempt stale and returns the new attempt's number (1, 2, ...).
  [[nodiscard]] std::uint64_t next_attempt();
  [[nodiscard]] bool is_current_attempt(std::uint64_t number) const;

 private:
  mutable std::mutex status_mutex_;
  AccountStatus status_;
  mutable std::mutex attempt_mutex_;
  std::uint64_t attempt_ = 0;
};

}  // namespace korrin_desktop::account
