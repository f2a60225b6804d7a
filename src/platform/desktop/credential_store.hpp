#pragma once
// The system credential store: the Secret Service on the session bus (gnome-keyring, KeePassXC,
// KWallet's bridge), through libsecret. Every call is a blocking D-Bus call and must never run on
// the main thread (it ends the process there).
//
//   auto entry = platform::CredentialEntry::open("app.korrin.dunmere", "korrin.app");
//   if (!entry) return;                        // no credential store: nothing is kept anywhere else
//   if (auto set = entry->set_secret(token); !set) report(set.error());
//   auto stored = entry->secret();             // the text, or why there is none
//   entry->remove();
//
// One entry is one item, found by the pair (service, user name). The item carries these
// attributes, which is how other tools find it:
//
//   service      the service, e.g. "app.korrin.dunmere"
//   username     the user name, e.g. "korrin.app"
//   target       "default"
//   application  "korrin-desktop"
//
// and the label "USERNAME@SERVICE:default (korrin-desktop)". Its secret is stored as text/plain,
// in the default collection (the "login" keyring of gnome-keyring). From a terminal:
//
//   secret-tool lookup service app.korrin.dunmere username korrin.app
//
// The process keeps one session with the store while the same store owns the Secret Service's
// bus name, and opens a new one when another does (a store that went away and came back).
//
// A missing Secret Service, a locked default collection and a store that refuses are all errors:
// nothing is ever written anywhere else instead, and nothing here asks the person to unlock (a
// prompt could wait for ever on a worker thread).

#include <expected>
#include <memory>
#include <string>
#include <string_view>

typedef struct _SecretService SecretService;

namespace korrin_desktop::platform {

inline constexpr std::string_view kCredentialTarget = "default";
inline constexpr std::string_view kCredentialApplication = "korrin-desktop";

class CredentialEntry {
 public:
  // Connects to the Secret Service; fails when there is none (no session bus, no service).
  [[nodiscard]] static std::expected<CredentialEntry, std::string> open(std::string service, std::string user);

  CredentialEntry(CredentialEntry&&) noexcept;
  CredentialEntry& operator=(CredentialEntry&&) noexcept;
  ~CredentialEntry();

  // Replaces the item's secret, creating the item when there is none.
  [[nodiscard]] std::expected<void, std::string> set_secret(std::string_view secret) const;
  // The stored text; an error when there is no item, it is locked, or its secret is not text.
  [[nodiscard]] std::expected<std::string, std::string> secret() const;
  // Deletes every item of this pair; an error also when there was none.
  [[nodiscard]] std::expected<void, std::string> remove() const;

  [[nodiscard]] std::string label() const;

 private:
  CredentialEntry(SecretService* service, std::string service_name, std::string user);

  SecretService* service_ = nullptr;  // owned reference
  std::string service_name_;
  std::string user_;
};

}  // namespace korrin_desktop::platform
