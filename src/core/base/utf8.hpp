#pragma once
// Strict UTF-8, the one rule the shell holds text to: no overlong forms, no encoded surrogates,
// nothing above U+10FFFF, no cut-off sequence. NUL is a character like any other here; callers
// that refuse it say so themselves.
//
//   is_utf8(path)                 // false for "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82"
//   utf8_lossy("a\xE2\x82z")      // "a\uFFFDz": one U+FFFD for each maximal ill-formed prefix
//   utf8_sequence_length(text)    // 3 for "\xE2\x82\xAC...", -2 for "\xE2\x82z"

#include <string>
#include <string_view>

namespace korrin_desktop::platform {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the start of `bytes` (which must not be empty), or,
// when it is ill-formed, the negated length of its longest well-formed beginning (at least one
// byte): Unicode's "maximal subpart", which a decoder replaces by one U+FFFD.
[[nodiscard]] constexpr int utf8_sequence_length(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    const unsigned char next = byte(static_cast<std::size_t>(i));
    if (next < low || next > high) return -i;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

[[nodiscard]] constexpr bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const int length = utf8_sequence_length(bytes);
    if (length < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(length));
  }
  return true;
}

// `bytes` with each maximal ill-formed prefix replaced by U+FFFD, as the WHATWG decoder does.
[[nodiscard]] inline std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int length = utf8_sequence_length(bytes);
    const auto taken = static_cast<std::size_t>(length < 0 ? -length : length);
    if (length > 0) {
      out.append(bytes.substr(0, taken));
    } else {
      out.append(kReplacementCharacter);
    }
    bytes.remove_prefix(taken);
  }
  return out;
}

}  // namespace korrin_desktop::platform
