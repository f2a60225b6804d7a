#pragma once
// The cloud proxy: a page calls the site's sync API (and the call that names the signed-in user)
// through the shell, which adds the stored token; the page gets the status, a few headers and the
// raw body as a streamed answer (cloud_reply.hpp) and never the token.
//
//   auto responder = call.take_responder();
//   auto body = kr_cloud_request(app, acct, request, [&](const platform::StreamHead& head) {
//     return responder.start_stream(head);                 // blocking pool: the site's call, up to 60 s
//   });
//   if (!body) return std::move(responder).reject(body.error());
//   std::move(responder).end_stream(*body);
//
// The request's body (raw bytes, as the page sent them) and its headers x-kr-method, x-kr-path
// and x-kr-content-type come from the invoke call.

#include <cstdint>
#include <expected>
#include <string>

#include "account/account.hpp"
#include "account/cloud_reply.hpp"
#include "app/invoke.hpp"

namespace korrin_desktop::platform {
class App;
}

namespace korrin_desktop::account {

// The largest answer body the proxy hands to a page.
inline constexpr std::uint64_t kMaxCloudBody = 200ULL * 1024 * 1024;

// The method of a request: x-kr-method when it is header text, else GET; upper case.
[[nodiscard]] std::string request_method(const platform::InvokeRequest& request);
// The Content-Type of a POST: x-kr-content-type when it is header text, else
// application/octet-stream.
[[nodiscard]] std::string request_content_type(const platform::InvokeRequest& request);
// The root `code` of a 401 answer's body when it says that the token is no longer valid.
[[nodiscard]] bool is_revocation_code(std::string_view code);

// Any HTTP status is a reply; only the command's own refusals and transport failures are errors.
// The answer's head goes to the page through `start` as soon as it arrives, and its body on the
// stream that gives; the result is the body's length once the site's call has ended and all of the
// body has been written to the stream, which the page reads to its end at its own pace. An error
// after `start` also ends the page's stream. A 401 whose root `code` is
// a revocation code deletes the stored token and publishes the signed-out status with reason
// "revoked", before the result, and still replies the 401. Blocking: HTTP and credential-store
// calls, never on the main thread.
[[nodiscard]] std::expected<std::uint64_t, std::string> kr_cloud_request(platform::App& app, Account& acct,
                                                                        const platform::InvokeRequest& request,
                                                                        StartStream start);

}  // namespace korrin_desktop::account
