#pragma once
// Reading a command's named arguments from the page's argument object, with the refusal texts
// pages rely on. Handlers read them through CommandCall, which names the command for them.
//
//   auto path = arg_text(request.body, "kr_stat", "path");
//   if (!path) return std::unexpected(path.error());

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/invoke.hpp"

namespace korrin_desktop::platform {

using Body = std::variant<nlohmann::json, platform::Bytes>;

// "invalid args `KEY` for command `COMMAND`: WHY"
[[nodiscard]] std::string invalid_args(std::string_view key, std::string_view command, std::string_view why);

// How the JSON reader names a value that has the wrong type: "integer `1`", "string \"x\"", "map".
[[nodiscard]] std::string describe_json(const nlohmann::json& value);

// The member `key` of the argument object, required. Refuses a bytes body and a missing member.
[[nodiscard]] std::expected<const nlohmann::json*, std::string> arg_value(const Body& body, std::string_view command,
                                                                         std::string_view key);
// The member `key`, optional: absent or null is none.
[[nodiscard]] std::expected<std::optional<nlohmann::json>, std::string> arg_optional(const Body& body,
                                                                                    std::string_view command,
                                                                                    std::string_view key);

[[nodiscard]] std::expected<std::string, std::string> arg_text(const Body& body, std::string_view command,
                                                               std::string_view key);
[[nodiscard]] std::expected<bool, std::string> arg_bool(const Body& body, std::string_view command,
                                                        std::string_view key);
[[nodiscard]] std::expected<std::optional<bool>, std::string> arg_optional_bool(const Body& body,
                                                                               std::string_view command,
                                                                               std::string_view key);
// From a JSON number without fraction or exponent that is not negative.
[[nodiscard]] std::expected<std::uint64_t, std::string> arg_u64(const Body& body, std::string_view command,
                                                                std::string_view key);

}  // namespace korrin_desktop::platform
