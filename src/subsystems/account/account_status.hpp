#pragma once
// The account status that pages see and every account command replies with.
//
//   AccountStatus waiting{.state = "waiting", .code = "ABCD-1234", .verification_uri = uri, .expires_at = t};
//   status_json(waiting);  // {"state":"waiting","user":null,"code":"ABCD-1234",...}

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korrin_desktop::account {

// off, unknown, signed_out, waiting, signed_in
struct AccountStatus {
  std::string state;
  std::optional<nlohmann::json> user;  // an AccountUser object
  std::optional<std::string> code;
  std::optional<std::string> verification_uri;
  std::optional<std::uint64_t> expires_at;  // Unix seconds
  std::optional<std::string> reason;  // throttled, error, expired, denied, revoked
  std::optional<std::string> message;

  bool operator==(const AccountStatus&) const = default;
};

// The compact JSON object with all seven keys in the order state, user, code, verificationUri,
// expiresAt, reason, message; an absent field is null.
[[nodiscard]] std::string status_json(const AccountStatus& status);

// An AccountUser: the object {"email":..., "name":...} with copies of the site's values (null
// where the site gave none).
[[nodiscard]] nlohmann::json account_user(const nlohmann::json& site_user);

}  // namespace korrin_desktop::account
