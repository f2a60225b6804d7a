#include "updates/update_config.hpp"

#include <array>
#include <cstdint>

namespace korrin_desktop::updates {
namespace {

using platform::JsonValue;

constexpr std::array<std::string_view, 3> kFields = {"endpoint", "pubkey", "auto"};
constexpr std::string_view kFeedPrefix = "https://";

// The code points of Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// One UTF-8 sequence at the start of `text`: its code point and length, or length 0 when the
// bytes are not a well-formed sequence.
std::pair<char32_t, std::size_t> decode(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || length > text.size()) return {0, 0};
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (byte(i) & 0x3F);
  }
  return {c, length};
}

}  // namespace

std::expected<std::optional<UpdateConfig>, std::string> read_update_config(const JsonValue& value) {
  if (value.is_null()) return std::optional<UpdateConfig>{};
  auto fields = platform::read_record(value, kFields, "struct UpdateConfig");
  if (!fields) return std::unexpected(fields.error());
  auto endpoint = platform::read_string_field((*fields)[0], "endpoint");
  if (!endpoint) return std::unexpected(endpoint.error());
  auto pubkey = platform::read_string_field((*fields)[1], "pubkey");
  if (!pubkey) return std::unexpected(pubkey.error());
  auto auto_check = platform::read_bool_field((*fields)[2], "auto");
  if (!auto_check) return std::unexpected(auto_check.error());
  return UpdateConfig{.endpoint = std::move(*endpoint), .pubkey = std::move(*pubkey), .auto_check = *auto_check};
}

std::optional<UpdateConfig> accept_feed(std::optional<UpdateConfig> section) {
  if (!section) return std::nullopt;
  // Byte for byte: no blank before it, no capitals, no plain HTTP. Whether the rest parses as
  // an address is found out by the first check.
  if (!section->endpoint.starts_with(kFeedPrefix)) return std::nullopt;
  if (trim_unicode_white_space(section->pubkey).empty()) return std::nullopt;
  return section;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // just after the last character that is not white space
  bool seen = false;
  for (std::size_t at = 0; at < text.size();) {
    auto [c, length] = decode(text.substr(at));
    if (length == 0) {
      // An undecodable byte is no white space; nothing after it is looked at.
      if (!seen) begin = at;
      return text.substr(begin);
    }
    if (!is_white_space(c)) {
      if (!seen) begin = at;
      seen = true;
      end = at + length;
    }
    at += length;
  }
  if (!seen) return {};
  return text.substr(begin, end - begin);
}

}  // namespace korrin_desktop::updates
