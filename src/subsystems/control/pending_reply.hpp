#pragma once
// The sending end of a relay's one-shot channel, kept in `Control::pending` while the relay waits
// for the page's `kr_control_reply` (control.hpp says which relays those are).

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/one_shot.hpp"

namespace korrin_desktop::control {

// What reaches a waiting relay: the page's answer (none when it answered null), or why the relay
// failed before the page could answer.
using RelayMessage = std::expected<std::optional<nlohmann::json>, std::string>;
using RelayChannel = platform::OneShot<RelayMessage>;

struct PendingReply {
  std::shared_ptr<RelayChannel> channel;
  // The `id` member of the relayed message (null without one), for the hub-not-listening error.
  nlohmann::json message_id;
};

}  // namespace korrin_desktop::control
