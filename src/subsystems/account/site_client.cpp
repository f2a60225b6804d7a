/*
 * Builds the shell's calls to the site and reads their answers. site_agent makes the client,
 * post_json and the two fixed calls send through one, and read_json_reply, field, as_text and
 * as_count pick values out of an answer without throwing, so a missing or mistyped piece ends as
 * null or none. fetch_user and revoke_token each make a client of their own and reduce the answer
 * to a user value or a yes or no.
 */
#include "account/site_client.hpp"

#include <chrono>

#include "account/account_status.hpp"
#include "account/site_settings.hpp"
#include "app/reply.hpp"

namespace korrin_desktop::account {
namespace {

constexpr std::chrono::seconds kCallLimit{60};

// One static null serves every miss, so field can return a reference that outlives the call.
const nlohmann::json& null_json() {
  static const nlohmann::json null_value;
  return null_value;
}

std::string url_of(std::string_view site, std::string_view path) { return std::string(site) + std::string(path); }

}  // namespace

platform::HttpClient site_agent() {
  return platform::HttpClient({.user_agent = std::string(kUserAgent), .time_limit = kCallLimit});
}

platform::HttpHeader bearer(std::string_view token) { return {"Authorization", "Bearer " + std::string(token)}; }

std::expected<platform::HttpResponse, std::string> post_json(platform::HttpClient& client, std::string_view site,
                                                             std::string_view path, const nlohmann::json& body) {
  const std::string text = platform::compact_json(body);
  return client.send({.method = "POST",
                      .url = url_of(site, path),
                      .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                      .body = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())},
                     kJsonReplyLimit);
}

nlohmann::json read_json_reply(const platform::HttpResponse& answer) {
  // A body cut off at kJsonReplyLimit is not parsed at all and counts as null.
  if (answer.body_too_large) return nullptr;
  // Not strict about repeated keys: the site's answers are read as any JSON reader would.
  nlohmann::json value = nlohmann::json::parse(answer.body, nullptr, false);
  // With exceptions off, a failed parse yields a discarded value instead of throwing; that value
  // becomes null.
  if (value.is_discarded()) return nullptr;
  return value;
}

const nlohmann::json& field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return null_json();
  auto it = value.find(key);
  return it == value.end() ? null_json() : *it;
}

std::optional<std::string> as_text(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::uint64_t> as_count(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Covers integers held as signed: 3 gives 3 and -1 gives none, while a fraction such as 2.5 is
  // neither kind and gives none.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::expected<nlohmann::json, std::string> fetch_user(std::string_view site, std::string_view token) {
  auto client = site_agent();
  auto answer = client.send({.method = "GET",
                             .url = url_of(site, "/api/v1/me"),
                             .headers = {bearer(token), {"Accept", "application/json"}}},
                            kJsonReplyLimit);
  if (!answer) return std::unexpected(answer.error());
  // Any status but 200, for example 401, becomes the error text "401".
  if (answer->status != 200) return std::unexpected(std::to_string(answer->status));
  // field yields null at the first missing level, so a body that is not JSON or lacks data.user
  // hands null to account_user.
  return account_user(field(field(read_json_reply(*answer), "data"), "user"));
}

bool revoke_token(std::string_view site, std::string_view token) {
  auto client = site_agent();
  // The zero-length body points at a static byte, so the span still has a real address.
  static const std::uint8_t kNothing = 0;
  auto answer = client.send({.method = "POST",
                             .url = url_of(site, "/api/v1/logout"),
                             .headers = {bearer(token)},
                             .body = std::span(&kNothing, 0)},
                            kJsonReplyLimit);
  if (!answer) return false;
  // 401 counts as success because the token is already unusable on the site.
  return answer->status < 300 || answer->status == 401;
}

}  // namespace korrin_desktop::account
