#pragma once
// One HTTP header as it was sent or received: the HTTP client and the small server share it.

#include <string>
#include <vector>

namespace korrin_desktop::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Header fields in the order sent or received; a name may repeat.
using HttpHeaders = std::vector<HttpHeader>;

}  // namespace korrin_desktop::platform
