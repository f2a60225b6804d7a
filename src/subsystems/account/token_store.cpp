/*
 * Reads, deletes and checks the token in the credential-store entry keyed by the application
 * identifier and the site's host; every store failure becomes none or is ignored.
 */
#include "account/token_store.hpp"

#include "account/site_settings.hpp"

namespace korrin_desktop::account {

std::optional<platform::CredentialEntry> token_entry(const std::string& identifier) {
  auto entry = platform::CredentialEntry::open(identifier, std::string(kSiteHost));
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

std::optional<std::string> load_token(const std::string& identifier) {
  auto entry = token_entry(identifier);
  if (!entry) return std::nullopt;
  auto value = entry->secret();
  // A stored value without the prefix reads as none, but it stays in the store.
  if (!value || !has_token_prefix(*value, kTokenPrefix)) return std::nullopt;
  return std::move(*value);
}

void delete_token(const std::string& identifier) {
  if (auto entry = token_entry(identifier)) (void)entry->remove();
}

bool has_token_prefix(std::string_view value, std::string_view prefix) {
  // Only a four-byte prefix can ever match: with a prefix of any other length this is false for
  // every value.
  return prefix.size() == 4 && value.size() >= 4 && value.starts_with(prefix);
}

}  // namespace korrin_desktop::account
