/*
 * Guards the account's status and attempt counter, each with its own mutex, so threads take copies
 * of the status, replace it outright or only if unchanged, and number sign-in attempts so older
 * ones can tell they are stale.
 */
#include "account/account.hpp"

namespace korrin_desktop::account {

Account::Account(std::string site_, std::string identifier_, std::string device_name_, bool enabled_)
    : site(std::move(site_)),
      identifier(std::move(identifier_)),
      device_name(std::move(device_name_)),
      enabled(enabled_),
      status_{.state = enabled_ ? "unknown" : "off"} {}

AccountStatus Account::status_snapshot() const {
  std::scoped_lock lock(status_mutex_);
  return status_;
}

void Account::store_status(AccountStatus status) {
  std::scoped_lock lock(status_mutex_);
  status_ = std::move(status);
}

bool Account::exchange_status(const AccountStatus& expected, AccountStatus status) {
  std::scoped_lock lock(status_mutex_);
  // Compares the whole status; on mismatch the stored one is left as it was.
  if (status_ != expected) return false;
  status_ = std::move(status);
  return true;
}

std::uint64_t Account::next_attempt() {
  std::scoped_lock lock(attempt_mutex_);
  // Pre-increment, so the first call returns 1 and any earlier number then fails
  // is_current_attempt.
  return ++attempt_;
}

bool Account::is_current_attempt(std::uint64_t number) const {
  std::scoped_lock lock(attempt_mutex_);
  return number == attempt_;
}

}  // namespace korrin_desktop::account
