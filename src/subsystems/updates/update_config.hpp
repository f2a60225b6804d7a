#pragma once
// The `updates` section of shell.json: where this build looks for updates and the key that its
// packages must be signed with.
//
//   auto section = updates::read_update_config(value);      // one JSON value of shell.json
//   std::optional<UpdateConfig> feed = updates::accept_feed(std::move(*section));
//
// A section in object form ({"endpoint": "...", "pubkey": "...", "auto": true}) or array form
// (the fields in that order). The address and key are kept exactly as written: the update
// component fills the address's placeholders and reads the key itself.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/strict_json.hpp"

namespace korrin_desktop::updates {

struct UpdateConfig {
  std::string endpoint;     // may hold {{current_version}}, {{target}}, {{arch}}, {{bundle_type}}
  std::string pubkey;       // minisign public key
  bool auto_check = false;  // "auto": the build's default while the person has made no choice

  bool operator==(const UpdateConfig&) const = default;
};

// The section of one JSON value: none for null, an error for anything that is not a valid
// section (the whole of shell.json is then ignored by its reader).
[[nodiscard]] std::expected<std::optional<UpdateConfig>, std::string> read_update_config(
    const platform::JsonValue& value);

// The section when it names a feed the shell will use: an address that begins with exactly
// "https://" and a key that is not empty once white space is trimmed from its ends. Anything
// else means the build has no updates.
[[nodiscard]] std::optional<UpdateConfig> accept_feed(std::optional<UpdateConfig> section);

// `text` without the characters of Unicode's White_Space property at either end. Text that is
// not valid UTF-8 is trimmed only up to the first undecodable byte.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace korrin_desktop::updates
