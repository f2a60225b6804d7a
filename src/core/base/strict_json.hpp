#pragma once
// Strict reading of the shell's small JSON files (shell.json, grants.json, places.json, ...).
//
// These files are read as records: a JSON object whose known keys map to fields, or a JSON array
// giving the fields in order. A general JSON library merges repeated keys and accepts a
// byte-order mark, which would hide a hand-edited file's mistakes, so the text is parsed into a
// tree that keeps every object member in document order, duplicates included.
//
//   constexpr std::string_view kFields[] = {"endpoint", "pubkey"};
//   auto doc = platform::parse_strict_json(text);
//   if (!doc) return std::unexpected(doc.error());
//   auto fields = platform::read_record(*doc, kFields, "struct UpdateConfig");
//   if (!fields) return std::unexpected(fields.error());
//   if ((*fields)[0] != nullptr) {
//     auto endpoint = platform::as_string(*(*fields)[0]);
//     ...
//   }

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korrin_desktop::platform {

// One JSON value. Objects keep their members in document order, repeated names included, so
// that readers can refuse or resolve repeats by their own rules.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;
  // Alternatives in this order: null, boolean, signed integer, unsigned integer, float, string,
  // array, object. Integers that fit neither 64-bit type arrive as floats.
  using Data = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                            Array, Object>;

  Data data = nullptr;

  [[nodiscard]] bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  [[nodiscard]] const Array* array() const { return std::get_if<Array>(&data); }
  [[nodiscard]] const Object* object() const { return std::get_if<Object>(&data); }
};

// Nesting deeper than this is refused, so that neither the tree's destruction nor the recursive
// readers can exhaust the stack on a hostile file.
inline constexpr std::size_t kStrictJsonDepth = 128;

// Parses one JSON value. White space (space, tab, line feed, carriage return) may surround it;
// anything else after it, a UTF-8 byte-order mark, empty text, syntax errors and nesting deeper
// than `max_depth` fail.
[[nodiscard]] std::expected<JsonValue, std::string> parse_strict_json(std::string_view text,
                                                                     std::size_t max_depth = kStrictJsonDepth);

// Reads a record in object or array form: for each field name, the value given, or nullptr when
// the field is absent. Unknown object keys are skipped whatever their value. Fails on a repeated
// known key, on an array longer than the field list, and on any other kind of value.
// `record_name` names the record in messages, for example "struct ShellConfig".
[[nodiscard]] std::expected<std::vector<const JsonValue*>, std::string> read_record(
    const JsonValue& value, std::span<const std::string_view> fields, std::string_view record_name);

// A short description of a value for messages, for example "null", "string \"a\"", "map".
[[nodiscard]] std::string describe(const JsonValue& value);

// Typed reads. Each fails with a description of the mismatch, for example
// "invalid type: null, expected a string" or "invalid value: integer `-1`, expected u32".
[[nodiscard]] std::expected<std::string, std::string> as_string(const JsonValue& value);
[[nodiscard]] std::expected<bool, std::string> as_bool(const JsonValue& value);
[[nodiscard]] std::expected<std::int64_t, std::string> as_i64(const JsonValue& value);
[[nodiscard]] std::expected<std::uint64_t, std::string> as_u64(const JsonValue& value);
[[nodiscard]] std::expected<std::int32_t, std::string> as_i32(const JsonValue& value);
[[nodiscard]] std::expected<std::uint32_t, std::string> as_u32(const JsonValue& value);
// Integers are accepted too, as their nearest double.
[[nodiscard]] std::expected<double, std::string> as_f64(const JsonValue& value);

// Reads an object of text values into a map. Unlike a record, a repeated name is not an error:
// its last value wins.
[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> as_string_map(
    const JsonValue& value);

// The same value as an nlohmann::json; of repeated object keys the last one wins.
[[nodiscard]] nlohmann::json to_nlohmann(const JsonValue& value);

}  // namespace korrin_desktop::platform
