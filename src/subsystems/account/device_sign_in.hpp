#pragma once
// Device-code sign-in: the shell asks the site for a short user code, shows it, opens the site's
// approval page in the person's browser and polls the site on a thread of its own until the code
// is approved, turned down or runs out; the token then goes straight into the credential store.
// The shape is the OAuth 2.0 Device Authorization Grant's (RFC 8628), with the site's own paths,
// the payload under "data", and these interval rules: a first interval of 0 counts as 1,
// slow_down moves to the larger of the site's interval (else the old one plus 5) and the old one
// plus 1, a 429 adds 5.
//
// The commands run on the async runtime's workers and block them on the site and on the
// credential store; each polling thread is a detached thread of its own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/account.hpp"

namespace korrin_desktop::platform {
class App;
}

namespace korrin_desktop::account {

[[nodiscard]] std::expected<AccountStatus, std::string> kr_account_status(Account& acct, platform::App& app);
[[nodiscard]] std::expected<AccountStatus, std::string> kr_account_sign_in(Account& acct, platform::App& app);
[[nodiscard]] std::expected<AccountStatus, std::string> kr_account_cancel(Account& acct, platform::App& app);
[[nodiscard]] std::expected<AccountStatus, std::string> kr_account_sign_out(Account& acct, platform::App& app);
[[nodiscard]] std::expected<void, std::string> kr_account_open_device(Account& acct, platform::App& app);

// The body of one attempt's polling thread; reports only through the status and the token store.
void poll_device_token(platform::App& app, std::string device_code, std::uint64_t attempt, std::uint64_t interval,
                       std::uint64_t lifetime);

// The first polling interval from the device-code answer's `interval`: 5 when missing, 0 counts as 1.
[[nodiscard]] std::uint64_t first_interval(const nlohmann::json& interval);
// The interval after a slow_down whose answer carried `interval` (or none).
[[nodiscard]] std::uint64_t slow_down_interval(std::uint64_t old, const nlohmann::json& interval);
// The interval after a 429 without a known code.
[[nodiscard]] std::uint64_t throttled_interval(std::uint64_t old);

// What one answer to the token request means for the polling thread.
struct PollStep {
  enum class Kind { wait, end, token } kind = Kind::wait;
  std::uint64_t interval = 0;  // wait: the next interval
  std::string reason;          // end
  std::string message;         // end
  std::string token;           // token
};
[[nodiscard]] PollStep read_token_answer(int status, const nlohmann::json& answer, std::uint64_t interval);

}  // namespace korrin_desktop::account
