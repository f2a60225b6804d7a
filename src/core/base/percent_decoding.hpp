#pragma once
// Percent-decoding ("%2F" to "/"), in the two ways the shell needs: the URL standard's, which
// keeps a "%" that does not start an escape as it stands, and a strict one for paths a page
// names, where a broken escape makes the whole text unusable, because guessing what the page
// meant could let two spellings reach different files.
//
//   percent_decode("a%20b%zz")          // "a b%zz"
//   percent_decode_strict("a%20b")      // "a b"
//   percent_decode_strict("a%2")        // none
//
// Either case of hexadecimal digit is taken, every other byte passes unchanged ("+" stays "+"),
// and the result is bytes: whether they are UTF-8 is the caller's question.

#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.hpp"

namespace korrin_desktop::platform {

namespace percent_decoding_detail {

// The byte that the escape at `text[at]` ("%" and two hexadecimal digits) stands for, or -1.
[[nodiscard]] constexpr int escaped_byte(std::string_view text, std::size_t at) {
  if (text[at] != '%' || text.size() - at < 3) return -1;
  const int high = ascii_hex_value(text[at + 1]);
  const int low = ascii_hex_value(text[at + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace percent_decoding_detail

[[nodiscard]] inline std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int byte = percent_decoding_detail::escaped_byte(text, i);
    if (byte < 0) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

// None when any "%" is not followed by two hexadecimal digits.
[[nodiscard]] inline std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int byte = percent_decoding_detail::escaped_byte(text, i);
    if (byte < 0) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

}  // namespace korrin_desktop::platform
