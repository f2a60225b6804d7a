#pragma once
// The relay of one admitted JSON-RPC message into the hub page and of its answer back.
//
//   auto outcome = relay_to_hub(app, message, "control:agent");   // on a request thread
//   if (!outcome) ...                    // failed: no hub window, or no answer within 120 s
//   else if (!*outcome) ...              // the page answered null
//   else use(**outcome);                 // the page's answer
//
// The message goes to the hub window (`main`) as its JSON text, on the page's invoke socket as
// data for `window.__krDesktopControl` (or, before the page has a socket, inside a script that
// WebKit evaluates, as a string); the page parses it with JSON's meaning, so a "__proto__" key is
// a key like any other, as it is for the shell. The page answers with `kr_control_reply` and the
// relay id, which wakes the waiting relay through its entry in `Control::pending`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace korrin_desktop::control {

inline constexpr std::chrono::seconds kRelayTimeout{120};

// window.__krDesktopControl?window.__krDesktopControl(ID,"MESSAGE",{id:"SESSION"}):
// window.__ipcInvoke('kr_control_reply',{id:ID,answer:null,missing:true})
// — one line; the message's compact JSON text (the members of every object in ascending byte
// order) as a string literal.
[[nodiscard]] std::string relay_script(std::uint64_t relay_id, const nlohmann::json& message,
                                       std::string_view session_id);

// Runs on a request thread, never on the main thread; blocks for at most kRelayTimeout.
[[nodiscard]] std::expected<std::optional<nlohmann::json>, std::string> relay_to_hub(
    platform::App& app, const nlohmann::json& message, const std::string& session_id);

}  // namespace korrin_desktop::control
