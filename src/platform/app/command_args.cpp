/*
 * Builds the refusal texts and typed readers for a command's named arguments. Every typed reader
 * starts with arg_value or arg_optional, which refuse a bytes body and find the member in the JSON
 * object. The reader then checks the member's JSON type and reports a wrong one through
 * describe_json. Each refusal sits inside invalid_args' frame, which names both the key and the
 * command.
 */
#include "app/command_args.hpp"

#include <string>

namespace korrin_desktop::platform {
namespace {

using nlohmann::json;

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Example: mismatch(json(1), "a string") gives "invalid type: integer `1`, expected a string".
std::string mismatch(const json& value, std::string_view expected) {
  return cat({"invalid type: ", describe_json(value), ", expected ", expected});
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return cat({"command ", command, " expected a value for key ", key, " but the IPC call used a bytes payload"});
}

// The shortest text that reads back as the same double.
std::string float_text(double v) { return json(v).dump(); }

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return cat({"invalid args `", key, "` for command `", command, "`: ", why});
}

// Parsed non-negative integers are number_unsigned and negative ones number_integer; both read as
// "integer". Strings are shown quoted and JSON-escaped, so "x" becomes string "x". Arrays and
// objects are named without their contents, and the default case covers the remaining kinds, such
// as binary.
std::string describe_json(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case json::value_t::string:
      return "string " + json(value.get<std::string>()).dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// A body that is JSON but not an object, an array for instance, gets the same "missing required
// key" refusal as an object without the key. The returned pointer points into the body and is only
// valid while the body is.
std::expected<const json*, std::string> arg_value(const Body& body, std::string_view command, std::string_view key) {
  if (std::holds_alternative<platform::Bytes>(body))
    return std::unexpected(invalid_args(key, command, bytes_payload(command, key)));
  const auto& object = std::get<json>(body);
  if (object.is_object())
    if (auto it = object.find(key); it != object.end()) return &*it;
  return std::unexpected(invalid_args(key, command, cat({"command ", command, " missing required key ", key})));
}

std::expected<std::optional<json>, std::string> arg_optional(const Body& body, std::string_view command,
                                                             std::string_view key) {
  if (std::holds_alternative<platform::Bytes>(body))
    return std::unexpected(invalid_args(key, command, bytes_payload(command, key)));
  const auto& object = std::get<json>(body);
  // Unlike arg_value, a non-object body is not refused here; it simply has no members. The member
  // is returned as a copy, not a pointer.
  if (!object.is_object()) return std::optional<json>{};
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<json>{};
  return std::optional<json>{*it};
}

std::expected<std::string, std::string> arg_text(const Body& body, std::string_view command, std::string_view key) {
  auto value = arg_value(body, command, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(invalid_args(key, command, mismatch(**value, "a string")));
  return (*value)->get<std::string>();
}

std::expected<bool, std::string> arg_bool(const Body& body, std::string_view command, std::string_view key) {
  auto value = arg_value(body, command, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean()) return std::unexpected(invalid_args(key, command, mismatch(**value, "a boolean")));
  return (*value)->get<bool>();
}

std::expected<std::optional<bool>, std::string> arg_optional_bool(const Body& body, std::string_view command,
                                                                  std::string_view key) {
  auto value = arg_optional(body, command, key);
  if (!value) return std::unexpected(value.error());
  // Absent or null gives an empty optional; a present value of any type other than boolean is
  // refused.
  if (!*value) return std::optional<bool>{};
  if (!(*value)->is_boolean()) return std::unexpected(invalid_args(key, command, mismatch(**value, "a boolean")));
  return std::optional<bool>{(*value)->get<bool>()};
}

std::expected<std::uint64_t, std::string> arg_u64(const Body& body, std::string_view command, std::string_view key) {
  auto value = arg_value(body, command, key);
  if (!value) return std::unexpected(value.error());
  const json& v = **value;
  // Both integer kinds are accepted so that a non-negative value is taken whichever way it is
  // stored.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());  // "-0"
  // A negative integer is an invalid value rather than a wrong type, e.g. "invalid value: integer
  // `-3`, expected u64". A float such as 1.0 falls through to the mismatch text "invalid type:
  // floating point `1.0`, expected u64".
  if (v.is_number_integer())
    return std::unexpected(
        invalid_args(key, command, "invalid value: " + describe_json(v) + ", expected u64"));
  return std::unexpected(invalid_args(key, command, mismatch(v, "u64")));
}

}  // namespace korrin_desktop::platform
