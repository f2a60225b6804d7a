#pragma once
// One HTTP header as it was sent or received: the HTTP client and the small server share it.

#include <string>

namespace korrin_desktop::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

}  // namespace korrin_desktop::platform
