#pragma once
// The text in which the page's bridge answers a relayed control message, and the packet in which
// the page's extension sends it on the relay's answer socket.
//
// The text is JSON.stringify of {id, answer}, which always begins {"id":ID. The page's extension
// finds the relay an answer is for by it, and the shell reads the answer that follows it, both
// without parsing the whole text first. The packet names the relay outside the text, so that the
// shell knows whose answer it could not take. Nothing here uses GLib or WebKit: the extension
// includes it by bare name.
//
//   if (const auto head = platform::wire::relay_reply_head(text)) use(head->id, head->rest);
//   outbox.send(answer_socket, platform::wire::relay_answer_packet(relay_id, text), {});

#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "invoke_wire.hpp"

namespace korrin_desktop::platform::wire {

struct RelayReplyHead {
  std::uint64_t id;
  std::string_view rest;  // the text after the id's digits
};

// None when the text does not begin with {"id": and a relay id as JSON writes it (digits, no
// leading zero); such a text is for a full JSON reader to judge.
[[nodiscard]] inline std::optional<RelayReplyHead> relay_reply_head(std::string_view text) {
  constexpr std::string_view kHead = "{\"id\":";
  if (!text.starts_with(kHead)) return std::nullopt;
  const char* digits = text.data() + kHead.size();
  const char* end = text.data() + text.size();
  std::uint64_t id = 0;
  const auto [stop, error] = std::from_chars(digits, end, id);
  if (error != std::errc() || stop == digits || (*digits == '0' && stop - digits > 1)) return std::nullopt;
  return RelayReplyHead{id, std::string_view(stop, static_cast<std::size_t>(end - stop))};
}

// The packets on a relay's answer socket, from the page's process to the waiting request thread.
// Each names its relay, so that the shell knows whose answer it has, or could not take.
struct RelayAnswer {
  std::uint64_t relay = 0;
  std::string_view text;  // the reply text, {"id":ID,"answer":...}
  bool operator==(const RelayAnswer&) const = default;
};
// Fails the relay at once: the page's process could not send its answer.
struct RelayRefusal {
  std::uint64_t relay = 0;
  std::string_view why;
  bool operator==(const RelayRefusal&) const = default;
};
using RelayReply = std::variant<RelayAnswer, RelayRefusal>;

// The bytes that encode(RelayReply) writes before the text: kind and relay id.
inline constexpr std::size_t kRelayReplyHeadSize = 1 + sizeof(std::uint64_t);

// The views of a decoded reply point into the text it was decoded from.
[[nodiscard]] std::string encode(const RelayReply& reply);
[[nodiscard]] std::expected<RelayReply, std::string> decode_relay_reply(std::string_view message);

// The longest reply text that the shell reads of a relay's answer. The page's process sends a
// longer one as a refusal of its relay, which the shell fails at once, instead of the text.
inline constexpr std::uint64_t kMaxRelayAnswer = std::uint64_t{64} << 20;
// The longest packet on an answer socket, spilled or not.
inline constexpr std::uint64_t kMaxRelayAnswerPacket = kMaxRelayAnswer + kRelayReplyHeadSize;

// The packet that fails relay `relay_id` at once.
[[nodiscard]] inline std::string relay_refusal_packet(std::uint64_t relay_id, std::string_view why) {
  return encode(RelayReply(RelayRefusal{.relay = relay_id, .why = why}));
}

// The packet of relay `relay_id`'s answer `text`, or, for a text longer than kMaxRelayAnswer, a
// refusal.
[[nodiscard]] inline std::string relay_answer_packet(std::uint64_t relay_id, std::string_view text) {
  if (text.size() > kMaxRelayAnswer) return relay_refusal_packet(relay_id, "the answer is too large");
  return encode(RelayReply(RelayAnswer{.relay = relay_id, .text = text}));
}

}  // namespace korrin_desktop::platform::wire
