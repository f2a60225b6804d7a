#pragma once
// JSON-RPC 2.0 error objects of the control endpoint.
//
//   rpc_error(nullptr, -32000, "Not found")
//   // {"error":{"code":-32000,"message":"Not found"},"id":null,"jsonrpc":"2.0"}

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korrin_desktop::control {

// Refusals of the endpoint's own checks.
inline constexpr std::int64_t kRefused = -32000;
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
// A failed relay, a page without an answer, a hub without a listener.
inline constexpr std::int64_t kInternalError = -32603;
// The code by which the hub page ends a session.
inline constexpr std::int64_t kSessionEnded = -32002;

inline constexpr std::string_view kHubNotListening = "Plenark's hub is not listening";

[[nodiscard]] nlohmann::json rpc_error(const nlohmann::json& id, std::int64_t code, std::string_view message);

}  // namespace korrin_desktop::control
