#pragma once
// The user token in the system credential store: one item, service = the application identifier,
// user name = the site's host name (see platform/credential_store.hpp for its attributes). The
// token lives only there and in local variables of the operation that uses it.
//
//   if (auto token = load_token(acct.identifier)) revoke_token(acct.site, *token);
//   delete_token(acct.identifier);

#include <optional>
#include <string>
#include <string_view>

#include "desktop/credential_store.hpp"

namespace korrin_desktop::account {

// The entry of the token, or none when there is no credential store (its error is dropped).
// Blocking D-Bus calls: never on the main thread.
[[nodiscard]] std::optional<platform::CredentialEntry> token_entry(const std::string& identifier);

// The stored token when it exists and begins with the site's four-character prefix; none for
// every error of the store and for any other stored value (which is left in place).
[[nodiscard]] std::optional<std::string> load_token(const std::string& identifier);

// Deletes the stored item; every error is ignored, also when there is none.
void delete_token(const std::string& identifier);

// At least four bytes, the first four being `prefix`.
[[nodiscard]] bool has_token_prefix(std::string_view value, std::string_view prefix);

}  // namespace korrin_desktop::account
