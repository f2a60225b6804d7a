/*
 * Runs one proxied cloud call. It reads the method, path and content type from the invoke
 * request's x-kr headers, then checks the path and the stored token. It sends the site request
 * with the token as bearer and streams the answer to the page through CloudReplyStream. Afterwards
 * a kept 401 body is inspected: a revocation code there deletes the token and ends the sign-in,
 * and the body length is still returned.
 */
#include "account/cloud_request.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/cloud_path.hpp"
#include "account/header_text.hpp"
#include "account/site_client.hpp"
#include "account/site_settings.hpp"
#include "account/status_broadcast.hpp"
#include "account/token_store.hpp"
#include "base/ascii.hpp"
#include "base/failure.hpp"

namespace korrin_desktop::account {
namespace {

constexpr std::string_view kMissingPath = "missing path";
constexpr std::string_view kNotAllowed = "not_allowed: only the sync API";
constexpr std::string_view kOnlyGetAndPost = "only GET and POST";
constexpr std::array<std::string_view, 4> kRevocationCodes = {"account_inactive", "token_revoked", "token_expired",
                                                              "invalid_token"};

using platform::failure;

// The bytes of the site's request. A JSON body (a page that called the command directly) goes as
// its compact text, null as nothing; `json_text` keeps that text alive for the call.
std::span<const std::uint8_t> post_body(const platform::InvokeRequest& request, std::string& json_text) {
  if (const auto* bytes = std::get_if<platform::Bytes>(&request.body)) return {bytes->data(), bytes->size()};
  const auto& json = std::get<nlohmann::json>(request.body);
  // A JSON null leaves json_text empty, so the span covers zero bytes. Invalid UTF-8 inside
  // strings is replaced rather than thrown on.
  if (!json.is_null()) json_text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return {reinterpret_cast<const std::uint8_t*>(json_text.data()), json_text.size()};
}

// The root `code` of a body, when it is JSON and that is a text.
std::optional<std::string> reply_code(std::string_view body) {
  // Parsing runs with exceptions off, so a body that is not JSON does not throw here.
  return as_text(field(nlohmann::json::parse(body, nullptr, false), "code"));
}

void sign_out_revoked(platform::App& app, Account& acct) {
  delete_token(acct.identifier);
  end_sign_in(acct, app, "revoked",
              "This computer was signed out on " + std::string(kSiteHost) +
                  ". Sign in again to use your cloud drawings; nothing on this computer was lost.");
}

}  // namespace

std::string request_method(const platform::InvokeRequest& request) {
  return platform::ascii_upper(header_text(request.header("x-kr-method")).value_or("GET"));
}

std::string request_content_type(const platform::InvokeRequest& request) {
  return std::string(header_text(request.header("x-kr-content-type")).value_or("application/octet-stream"));
}

// An exact, case-sensitive match against the four codes of kRevocationCodes.
bool is_revocation_code(std::string_view code) { return std::ranges::find(kRevocationCodes, code) != kRevocationCodes.end(); }

std::expected<std::uint64_t, std::string> kr_cloud_request(platform::App& app, Account& acct,
                                                           const platform::InvokeRequest& request, StartStream start) {
  if (!acct.enabled) return failure(kSignInOff);
  const std::string method = request_method(request);
  const auto path = header_text(request.header("x-kr-path"));
  if (!path) return failure(kMissingPath);
  if (!allowed_cloud_path(*path)) return failure(kNotAllowed);
  // The order of these checks decides which refusal a page sees. A bad path is reported before a
  // missing token, and a missing token before an unsupported method.
  const auto token = load_token(acct.identifier);
  if (!token) return std::unexpected("signed_out: sign in to " + std::string(kSiteHost) + " first");
  if (method != "GET" && method != "POST") return failure(kOnlyGetAndPost);

  // The URL is the site base joined to the page's path unchanged, which is why allowed_cloud_path
  // must hold first. The token goes only into this request's header.
  platform::HttpRequest site_request{.method = method, .url = acct.site + std::string(*path), .headers = {bearer(*token)}};
  // json_text is declared here so that the span returned by post_body stays valid until the stream
  // call ends.
  std::string json_text;
  if (method == "POST") {
    site_request.headers.push_back({"Content-Type", request_content_type(request)});
    site_request.body = post_body(request, json_text);
  }
  CloudReplyStream reply(kMaxCloudBody, std::move(start));
  auto client = site_agent();
  auto answer = client.stream(site_request, reply.sink());
  // A transfer that failed closes the page's stream at once, with `reply`: nothing that waits
  // for the page is delivered.
  if (!answer) return std::unexpected("network: " + reply.failure().value_or(answer.error()));
  auto body = std::move(reply).finish();
  if (!body) return std::unexpected("network: " + body.error());

  // Only body->kept is read, and on_data fills it for 401 answers alone. Any other status, or any
  // other code, leaves the account as it is.
  if (body->status == 401)
    if (auto code = reply_code(body->kept); code && is_revocation_code(*code)) sign_out_revoked(app, acct);
  return body->size;
}

}  // namespace korrin_desktop::account
