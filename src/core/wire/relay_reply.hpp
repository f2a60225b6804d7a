#pragma once
// The head of the text in which the page's bridge answers a relayed control message:
// JSON.stringify of {id, answer}, which always begins {"id":ID. The page's extension finds the
// relay an answer is for by it, and the shell reads the answer that follows it, both without
// parsing the whole text first. Standard library only, since the extension includes it by bare
// name.
//
//   if (const auto head = platform::wire::relay_reply_head(text)) use(head->id, head->rest);

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace korrin_desktop::platform::wire
