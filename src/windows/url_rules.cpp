#include "windows/url_rules.hpp"

#include <string>

#include "platform/fatal.hpp"

namespace korrin_desktop::windows {

platform::Url app_url(std::string_view relative) {
  auto base = platform::Url::parse("korrin://localhost/");
  if (!base) platform::fatal("start url");
  auto url = platform::Url::parse(relative, *base);
  if (!url) platform::fatal("start url");
  return *url;
}

bool is_own_url(const platform::Url& url) {
  const auto scheme = url.scheme();
  if (scheme == "blob" || scheme == "data" || scheme == "about" || scheme == kAppScheme) return true;
  // Web URLs count only on the host formed from kAppScheme plus ".localhost", whatever their port
  // or path.
  if (scheme == "http" || scheme == "https") return url.host() == std::string(kAppScheme) + ".localhost";
  return false;
}

}  // namespace korrin_desktop::windows
