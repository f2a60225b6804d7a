#pragma once
// The control server's HTTP endpoint: the accept loop, the checks on every request, the sessions
// of `/mcp` and `/control`, and the answers.
//
// A request is admitted only when it names this server's loopback host, carries no `Origin`
// (no web page), presents `Authorization: Bearer TOKEN`, and posts one JSON-RPC message as JSON;
// the message is then relayed to the hub page (relay.hpp) and the page's answer sent back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/control_server.hpp"
#include "app/app.hpp"
#include "net/http_server.hpp"

namespace korrin_desktop::control {

// The largest body taken; one byte more is read to tell a longer one.
inline constexpr std::size_t kMaxBody = 4 * 1024 * 1024;
// An `initialize` that finds this many sessions (of both paths) first ends the oldest.
inline constexpr std::size_t kMaxSessions = 32;
// A message nested deeper than this is refused as unparsable: writing out its text for the hub
// page recurses once per level.
inline constexpr std::size_t kMaxDepth = 1000;

// Starts taking the requests of one running server, until the server is unblocked or its
// listening socket fails: the HTTP layer's event loop accepts and reads the heads, and every
// request runs `handle_control_request` on a thread of its own, without limit. Returns at once;
// false when the loop's thread could not be started.
[[nodiscard]] bool control_accept_loop(std::shared_ptr<ControlServer> server, platform::App& app);

// The body of one request thread: answers the request once (or leaves it to the HTTP layer,
// which answers 500, when its body cannot be read). Every check that the head can decide comes
// before the body is read; a declared length past kMaxBody is refused first of all.
void handle_control_request(std::unique_ptr<platform::IncomingRequest> request, platform::App& app,
                            const std::shared_ptr<ControlServer>& server);

// Cache-Control, X-Content-Type-Options, Content-Type (with a body), then `extra` in order.
void respond_json(platform::IncomingRequest& request, int status, const std::optional<nlohmann::json>& body,
                  const platform::HttpHeaders& extra);

// The value of the first header whose name equals `name` without regard to ASCII case.
[[nodiscard]] std::optional<std::string> header_value(const platform::HttpHeaders& headers, std::string_view name);

// The header's value, or "control" without one.
[[nodiscard]] std::string default_session_name(const std::optional<std::string>& value);
// Of the first 64 characters, the ASCII letters, digits, "-" and "_", in their order.
[[nodiscard]] std::string clean_session_name(std::string_view text);
// The id of the session used longest ago; none for an empty table.
[[nodiscard]] std::optional<std::string> oldest_session(const SessionTable& sessions);
// Removes the session under the server's session lock; true when it existed. No id: false,
// without taking the lock.
bool end_session(ControlServer& server, const std::optional<std::string>& id);

// Whether `text` nests arrays and objects deeper than `limit`, strings looked past.
[[nodiscard]] bool nested_deeper_than(std::string_view text, std::size_t limit);

}  // namespace korrin_desktop::control
