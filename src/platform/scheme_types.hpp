#pragma once
// The request and answer of a custom URL scheme, as the shell sees them: plain values with no
// GTK or WebKit types, so that answers can be built on any thread.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korrin_desktop::platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string uri;     // the whole request URI, e.g. "korrin://localhost/index.html?v=3"
  HeaderList headers;
  std::vector<std::uint8_t> body;
};

struct SchemeAnswer {
  unsigned status = 200;
  HeaderList headers;  // in order; a name may repeat
  std::vector<std::uint8_t> body;
};

}  // namespace korrin_desktop::platform
