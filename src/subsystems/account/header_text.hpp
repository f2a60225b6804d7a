#pragma once
// Header text: the value of an HTTP header, on a page's request or on the site's answer, counts
// as text only when every byte is a tab or lies in 32..126. Anything else (a line break, a
// control character, bytes of UTF-8) counts as no value at all, so it is never passed on.
//
//   header_text(request.header("x-kr-path"));   // none when absent or not header text

#include <optional>
#include <string>
#include <string_view>

namespace korrin_desktop::account {

[[nodiscard]] bool is_header_text(std::string_view value);

// The value when it is present and header text; none otherwise.
[[nodiscard]] std::optional<std::string_view> header_text(const std::string* value);

}  // namespace korrin_desktop::account
