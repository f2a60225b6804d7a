#pragma once
// One HTTP header as it was sent or received: the HTTP client and the small server share it,
// and the rule for a header's name.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"

namespace korrin_desktop::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Header fields in the order sent or received; a name may repeat.
using HttpHeaders = std::vector<HttpHeader>;

// True for an HTTP token (a header's name, a method): one or more of ALPHA, DIGIT and
// !#$%&'*+-.^_`|~.
[[nodiscard]] constexpr bool is_http_token(std::string_view text) {
  constexpr std::string_view punctuation = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return is_ascii_alnum(c) || punctuation.find(c) != std::string_view::npos;
  });
}

}  // namespace korrin_desktop::platform
