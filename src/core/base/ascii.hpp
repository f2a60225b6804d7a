#pragma once
// ASCII letter case without the C locale: protocol words (header names, schemes, methods, percent
// escapes) compare the same whatever locale the person runs in, and bytes above 0x7F never change.
//
//   ascii_lower("Content-Length")           // "content-length"
//   ascii_equal_ignoring_case("%2E", "%2e")  // true

#include <algorithm>
#include <string>
#include <string_view>

namespace korrin_desktop::platform {

[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
[[nodiscard]] constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

[[nodiscard]] inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

[[nodiscard]] constexpr bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace korrin_desktop::platform
