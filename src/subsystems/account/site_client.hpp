#pragma once
// Calls to the maker's site. Every HTTPS call of the shell to the site goes through a client made
// by `site_agent`; the calls block and run on the thread that makes them (a command's worker or a
// polling thread), never on the main thread.
//
//   auto client = site_agent();
//   auto answer = client.send({.method = "GET", .url = site + "/api/v1/me", .headers = {bearer(token)}},
//                             kJsonReplyLimit);
//   if (!answer) return std::unexpected("network: " + answer.error());
//   const nlohmann::json body = read_json_reply(*answer);
//   if (auto code = text_field(body, "code")) ...

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"

namespace korrin_desktop::account {

inline constexpr std::size_t kJsonReplyLimit = 10 * 1024 * 1024;

// User-Agent shell::kUserAgent ("Korrin-desktop/" and the shell's version), 60 seconds from the
// start of a call to the end of its answer's body, the environment's proxy, certificate and
// host-name checks on. A new client for each call costs no new connection: the clients of a
// thread keep that thread's connection to the site (platform::HttpClient).
[[nodiscard]] platform::HttpClient site_agent();

// "Authorization: Bearer TOKEN"
[[nodiscard]] platform::HttpHeader bearer(std::string_view token);

// A JSON POST of `body` (written compact, keys in byte order) to `site` + `path`, its answer
// collected up to kJsonReplyLimit.
[[nodiscard]] std::expected<platform::HttpResponse, std::string> post_json(platform::HttpClient& client,
                                                                           std::string_view site,
                                                                           std::string_view path,
                                                                           const nlohmann::json& body);

// The answer's body as one JSON value; null when it went past 10 MiB, is not JSON, or has
// anything but white space after the value.
[[nodiscard]] nlohmann::json read_json_reply(const platform::HttpResponse& answer);

// The member `key` of an object, or null (also when `value` is no object).
[[nodiscard]] const nlohmann::json& field(const nlohmann::json& value, std::string_view key);
// A JSON string only.
[[nodiscard]] std::optional<std::string> as_text(const nlohmann::json& value);
// A non-negative JSON integer only: not a negative number, a fraction or a string of digits.
[[nodiscard]] std::optional<std::uint64_t> as_count(const nlohmann::json& value);

// The signed-in user as an AccountUser. A transport error gives the client's text, a status
// other than 200 the status number ("401").
[[nodiscard]] std::expected<nlohmann::json, std::string> fetch_user(std::string_view site, std::string_view token);

// Signs the token out on the site: true when the site answered below 300 or with 401 (the token
// was no longer valid there), false for any other answer and when it could not be reached.
[[nodiscard]] bool revoke_token(std::string_view site, std::string_view token);

}  // namespace korrin_desktop::account
