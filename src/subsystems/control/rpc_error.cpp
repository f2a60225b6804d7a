#include "control/rpc_error.hpp"

namespace korrin_desktop::control {

nlohmann::json rpc_error(const nlohmann::json& id, std::int64_t code, std::string_view message) {
  // A map object: its members are written in ascending byte order, which is the order wanted.
  nlohmann::json error = nlohmann::json::object();
  error["code"] = code;
  error["message"] = message;
  nlohmann::json out = nlohmann::json::object();
  out["error"] = std::move(error);
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  return out;
}

}  // namespace korrin_desktop::control
