/*
 * Turns an AccountStatus into the JSON text pages receive, with every key present and each absent
 * optional written as null. It also reduces the site's user record to the AccountUser shape.
 */
#include "account/account_status.hpp"

#include "app/reply.hpp"

namespace korrin_desktop::account {
namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

std::string status_json(const AccountStatus& status) {
  nlohmann::ordered_json out;
  out["state"] = status.state;
  out["user"] = or_null(status.user);
  out["code"] = or_null(status.code);
  out["verificationUri"] = or_null(status.verification_uri);
  out["expiresAt"] = or_null(status.expires_at);
  out["reason"] = or_null(status.reason);
  out["message"] = or_null(status.message);
  return platform::compact_json(out);
}

nlohmann::json account_user(const nlohmann::json& site_user) {
  nlohmann::json user = nlohmann::json::object();
  const bool is_object = site_user.is_object();
  for (const char* key : {"email", "name"}) {
    // A site_user that is not an object, or that lacks the key, gives null for that key. All other
    // site fields are dropped, so the result has exactly these two keys.
    user[key] = is_object && site_user.contains(key) ? site_user[key] : nlohmann::json(nullptr);
  }
  return user;
}

}  // namespace korrin_desktop::account
