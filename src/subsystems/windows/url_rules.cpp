#include "windows/url_rules.hpp"

#include <string>

#include "base/fatal.hpp"

namespace korrin_desktop::windows {
namespace {

// Credentials are no part of an origin; a port is, and the scheme has no default one.
bool has_app_origin(const platform::Url& url) {
  return url.scheme() == kAppScheme && url.hostname() == kAppHost && !url.port();
}

}  // namespace

platform::Url app_url(std::string_view relative) {
  auto base = platform::Url::parse(std::string(platform::kAppOrigin) + "/");
  if (!base) platform::fatal("start url");
  auto url = platform::Url::parse(relative, *base);
  if (!url) platform::fatal("start url");
  return *url;
}

bool is_own_url(const platform::Url& url, InheritedOrigin inherited) {
  const auto scheme = url.scheme();
  if (scheme == kAppScheme) return has_app_origin(url);
  if (scheme == "blob") {
    // A blob: URL carries the origin of the document that made it as its inner URL.
    auto inner = platform::Url::parse(url.path());
    return inner && has_app_origin(*inner);
  }
  if (scheme == "about") {
    const auto path = url.path();
    return (path == "blank" || path == "srcdoc") && inherited == InheritedOrigin::App;
  }
  return false;
}

bool is_app_document(std::string_view uri) {
  auto url = platform::Url::parse(uri);
  return url && is_own_url(*url, InheritedOrigin::Other);
}

}  // namespace korrin_desktop::windows
