#include "app/reply.hpp"

namespace korrin_desktop::platform {

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void reply(platform::InvokeResponder responder, const std::expected<nlohmann::json, std::string>& result) {
  if (!result) return std::move(responder).reject(result.error());
  std::move(responder).resolve_json(compact_json(*result));
}

void reply_record(platform::InvokeResponder responder,
                  const std::expected<nlohmann::ordered_json, std::string>& result) {
  if (!result) return std::move(responder).reject(result.error());
  std::move(responder).resolve_json(compact_json(*result));
}

void reply_record(platform::InvokeResponder responder, std::expected<JsonText, std::string> result) {
  if (!result) return std::move(responder).reject(result.error());
  std::move(responder).resolve_json(std::move(result->text));
}

}  // namespace korrin_desktop::platform
