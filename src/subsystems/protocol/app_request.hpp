#pragma once
// The answer to one request of the app scheme ("korrin://localhost/index.html"): the built-in
// sign-in page at "/.shell/account.html", otherwise the file under the site's root, otherwise
// 404. Every answer starts with the site's own headers, which the file headers never replace.
//
//   std::thread([site, request = std::move(request), r = std::move(responder)]() mutable {
//     std::move(r).respond(answer_app_request(*site, request, sign_in_html));
//   }).detach();
//
//   request_path_of("korrin://localhost/a/b.js?v=3");  // "/a/b.js"

#include <string>
#include <string_view>

#include "app/scheme_types.hpp"
#include "protocol/site.hpp"

namespace korrin_desktop::protocol {

// The path the built-in sign-in page is served at, compared before any percent-decoding.
inline constexpr std::string_view sign_in_path = "/.shell/account.html";

// Builds the whole answer to `request`; `sign_in_page` is the built-in page's HTML. A file answer
// carries a small file's bytes, or the opened file, which WebKit reads as it sends it on.
// Opening may wait for one of the scheme's descriptor slots, so this belongs on the request's
// own thread, never the main loop.
// The method only matters for HEAD, whose file answers carry no body; request headers and body
// are ignored.
[[nodiscard]] platform::SchemeAnswer answer_app_request(const Site& site,
                                                        const platform::SchemeRequest& request,
                                                        std::string_view sign_in_page);

// The still-encoded path of a serialised request URI: what follows "scheme://authority", cut at
// the first "?" or "#", and "/" when nothing is left. Any host gives the same path.
[[nodiscard]] std::string request_path_of(std::string_view uri);

}  // namespace korrin_desktop::protocol
