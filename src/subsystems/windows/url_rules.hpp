#pragma once
// The URL rules of the app's windows.
//
//   platform::Url start = app_url("index.html");        // korrin://localhost/index.html
//   if (is_own_url(start)) { ... }                       // one of the app's own pages
//   is_own_url(*platform::Url::parse("about:blank"), InheritedOrigin::App);  // true
//
// The app's own pages are exactly the documents of the origin korrin://localhost: another host
// or a port of the scheme is not the app, and neither is http(s)://korrin.localhost, which
// WebKit resolves to the loopback address where any local server may answer.

#include <string_view>

#include "net/url.hpp"
#include "wire/shell_names.hpp"

namespace korrin_desktop::windows {

using platform::kAppHost;
using platform::kAppScheme;

// The origin that an about:blank or about:srcdoc document takes from the document that made it.
enum class InheritedOrigin : bool { Other, App };

// The URL of a page of the app, resolved against korrin://localhost/. The callers pass fixed
// relative paths, so a failure is a program fault and ends the process.
[[nodiscard]] platform::Url app_url(std::string_view relative);

// Whether a document at `url` is one of the app's own: a URL of the origin korrin://localhost,
// a blob: URL of that origin, or about:blank and about:srcdoc when `inherited` is the app's.
// data: documents have an opaque origin and are never the app's.
[[nodiscard]] bool is_own_url(const platform::Url& url, InheritedOrigin inherited = InheritedOrigin::Other);

// Whether the document whose URI a web view reports for its main frame may call commands. The
// URI cannot tell which document an about:blank took its origin from, so about: documents are
// refused here.
[[nodiscard]] bool is_app_document(std::string_view uri);

}  // namespace korrin_desktop::windows
