#pragma once
// Sending a command's result back to the page in its reply kind.
//
//   reply(std::move(request.responder), result);   // result: std::expected<nlohmann::json, std::string>

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "app/invoke.hpp"
#include "app/json_text.hpp"

namespace korrin_desktop::platform {

// Compact JSON text: no blanks, no line break. Members of a map come in ascending byte order of
// their keys; ordered_json records keep the order they were built in. Text that is not UTF-8
// (a file name, say) is sent with replacement characters rather than dropped.
[[nodiscard]] std::string compact_json(const nlohmann::json& value);
[[nodiscard]] std::string compact_json(const nlohmann::ordered_json& value);

void reply(platform::InvokeResponder responder, const std::expected<nlohmann::json, std::string>& result);
// For records whose members keep the order they were built in.
void reply_record(platform::InvokeResponder responder, const std::expected<nlohmann::ordered_json, std::string>& result);
// For answers written as text already.
void reply_record(platform::InvokeResponder responder, std::expected<JsonText, std::string> result);

}  // namespace korrin_desktop::platform
