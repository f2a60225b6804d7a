/*
 * Hands on an HTTP header value as a view only when it is present and every byte passes the text
 * check.
 */
#include "account/header_text.hpp"

#include <algorithm>

namespace korrin_desktop::account {

bool is_header_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    // The cast keeps bytes above 127 from going negative, so each UTF-8 byte falls outside 32..126
    // and fails.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

std::optional<std::string_view> header_text(const std::string* value) {
  if (value == nullptr || !is_header_text(*value)) return std::nullopt;
  return std::string_view(*value);
}

}  // namespace korrin_desktop::account
