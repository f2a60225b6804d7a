#pragma once
// The hub page's commands of the control server. All run on the main thread.
//
//   kr_control_start     -> {"port":47615,"running":true,"token":"…","url":"http://127.0.0.1:47615/mcp"}
//   kr_control_stop      -> null
//   kr_control_server    -> the same description, or {"running":false}
//
// A server whose listening socket failed after its start stays in the slot, but counts as
// stopped: `kr_control_server` answers {"running":false} for it, and `kr_control_start` drops it
// and binds a new one with the remembered token.
//   kr_control_new_token -> "the new token"
//   kr_control_drop_session(id) -> true when that session existed
//   kr_control_reply(id, answer, missing) -> null: hands the page's answer to the relay of that
//     id in `pending`, if one waits there (the answers to relays handed to the hub page go from
//     the page's process straight to their request threads, control/relay.hpp)

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/control.hpp"
#include "app/app.hpp"
#include "windows/suite.hpp"

namespace korrin_desktop::control {

// The first of the 20 ports tried, in order, by a start.
inline constexpr std::uint16_t kFirstPort = 47615;
inline constexpr std::uint16_t kPortCount = 20;

// "off: not the suite" outside suite mode; "not_allowed: only the hub" for any window but `main`.
[[nodiscard]] std::expected<void, std::string> hub_only(std::string_view window, bool suite_mode);

[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> kr_control_start(platform::App& app,
                                                                                 std::string_view window,
                                                                                 const windows::Suite& suite,
                                                                                 Control& ctl);
[[nodiscard]] std::expected<nlohmann::json, std::string> kr_control_stop(std::string_view window,
                                                                        const windows::Suite& suite, Control& ctl);
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> kr_control_server(std::string_view window,
                                                                                  const windows::Suite& suite,
                                                                                  Control& ctl);
[[nodiscard]] std::expected<nlohmann::json, std::string> kr_control_new_token(std::string_view window,
                                                                             const windows::Suite& suite,
                                                                             Control& ctl);
[[nodiscard]] std::expected<nlohmann::json, std::string> kr_control_drop_session(std::string_view window,
                                                                                const windows::Suite& suite,
                                                                                Control& ctl,
                                                                                const std::string& id);
[[nodiscard]] std::expected<nlohmann::json, std::string> kr_control_reply(std::string_view window, Control& ctl,
                                                                         std::uint64_t id,
                                                                         std::optional<nlohmann::json> answer,
                                                                         std::optional<bool> missing);

}  // namespace korrin_desktop::control
