#pragma once
// ASCII character classes, letter case and trimming without the C locale: protocol words (header
// names, schemes, methods, percent escapes, signature files) read the same whatever locale the
// person runs in, and bytes above 0x7F are never letters, digits or blanks.
//
//   ascii_lower("Content-Length")           // "content-length"
//   ascii_equal_ignoring_case("%2E", "%2e")  // true
//   is_ascii_alnum('7'), ascii_hex_value('b')  // true, 11
//   ascii_trim("  gzip \r\n")                // "gzip"; ascii_trim(value, kOptionalWhitespace) for HTTP
//   kLowerHexDigits[b >> 4]                  // the first of a byte's two hexadecimal digits
//
// Header-only and constexpr, and with nothing but the standard library, so that any layer may
// use it, the web-process extension's copy of the wire too.

#include <algorithm>
#include <string>
#include <string_view>

namespace korrin_desktop::platform {

[[nodiscard]] constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
[[nodiscard]] constexpr bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
[[nodiscard]] constexpr bool is_ascii_alpha(char c) { return is_ascii_upper(c) || is_ascii_lower(c); }
[[nodiscard]] constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
[[nodiscard]] constexpr bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The six blanks of the C locale's isspace: space, tab, line feed, vertical tab, form feed and
// carriage return.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";
// HTTP's optional white space around header values and list elements.
inline constexpr std::string_view kOptionalWhitespace = " \t";
[[nodiscard]] constexpr bool is_ascii_space(char c) { return kAsciiWhitespace.find(c) != std::string_view::npos; }

// The hexadecimal digits by value, for writing a number digit by digit: kLowerHexDigits[11] is 'b'.
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// The value of a hexadecimal digit of either case, or -1 for any other character.
[[nodiscard]] constexpr int ascii_hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` without the characters of `blanks` at either end.
[[nodiscard]] constexpr std::string_view ascii_trim(std::string_view text, std::string_view blanks = kAsciiWhitespace) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

[[nodiscard]] constexpr char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
[[nodiscard]] constexpr char ascii_upper(char c) { return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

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
