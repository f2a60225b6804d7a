#pragma once
// Strict reading of the shell's small JSON files (shell.json, grants.json, places.json, ...).
//
// These files are read as records: a JSON object whose known keys map to fields, or a JSON array
// giving the fields in order. A general JSON library merges repeated keys and accepts a
// byte-order mark, which would hide a hand-edited file's mistakes, so the text is parsed into a
// tree that keeps every object member in document order, duplicates included.
//
//   constexpr std::string_view kFields[] = {"endpoint", "pubkey"};
//   auto doc = platform::parse_record_json(text);
//   if (!doc) return std::unexpected(doc.error());
//   auto fields = platform::read_record(*doc, kFields, "struct UpdateConfig");
//   if (!fields) return std::unexpected(fields.error());
//   auto endpoint = platform::read_string_field((*fields)[0], "endpoint");
//   if (!endpoint) return std::unexpected(endpoint.error());
//
// A record file skips its unknown keys whatever they hold, so parse_record_json judges a value
// only when a reader takes it; parse_strict_json judges every value at once, for texts that are
// taken whole.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korrin_desktop::platform {

// A well-formed value that the shell cannot hold: a number beyond the range of a double, a
// string whose escapes or bytes are no Unicode text, a container nested deeper than the limit,
// or any value under a name that is such a string. Only parse_record_json keeps these in a tree;
// every typed read of one fails with `reason`.
struct UnreadableJson {
  std::string reason;

  bool operator==(const UnreadableJson&) const = default;
};

// One JSON value. Objects keep their members in document order, repeated names included, so
// that readers can refuse or resolve repeats by their own rules.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;
  // Alternatives in this order: null, boolean, signed integer, unsigned integer, float, string,
  // array, object, unreadable. Integers that fit neither 64-bit type arrive as floats.
  using Data = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                            Array, Object, UnreadableJson>;

  Data data = nullptr;

  [[nodiscard]] bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  [[nodiscard]] const Array* array() const { return std::get_if<Array>(&data); }
  [[nodiscard]] const Object* object() const { return std::get_if<Object>(&data); }
  [[nodiscard]] const UnreadableJson* unreadable() const { return std::get_if<UnreadableJson>(&data); }

  bool operator==(const JsonValue&) const = default;
};

// Nesting deeper than this is refused, so that neither the tree's destruction nor the recursive
// readers can exhaust the stack on a hostile file.
inline constexpr std::size_t kStrictJsonDepth = 128;

// Parses one JSON value. White space (space, tab, line feed, carriage return) may surround it;
// anything else after it, a UTF-8 byte-order mark, empty text, syntax errors and nesting deeper
// than `max_depth` fail.
[[nodiscard]] std::expected<JsonValue, std::string> parse_strict_json(std::string_view text,
                                                                     std::size_t max_depth = kStrictJsonDepth);

// Parses the text of a record file (shell.json, grants.json, places.json, updates.json). The
// text is held to the same syntax as by parse_strict_json, at any depth and without recursion,
// but a value is judged only when a reader takes it: one that is well-formed yet cannot be held
// is kept as an UnreadableJson, and so is a container nested deeper than `max_depth`, walked but
// not built. A key that its record skips may thus hold any well-formed value; a known key is
// read exactly as parse_strict_json would have read it.
[[nodiscard]] std::expected<JsonValue, std::string> parse_record_json(std::string_view text,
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

// Field reads of a record, one per kind of field, for the pointers that read_record gives. An
// absent field (nullptr) takes the default named here; any other mismatch fails with the field's
// name in front, for example "name: invalid type: integer `1`, expected a string".
[[nodiscard]] std::string field_error(std::string_view field, std::string_view error);
// Absent: the empty text.
[[nodiscard]] std::expected<std::string, std::string> read_string_field(const JsonValue* value,
                                                                        std::string_view field);
// Absent: false. Null is a wrong type like any other.
[[nodiscard]] std::expected<bool, std::string> read_bool_field(const JsonValue* value, std::string_view field);
// Absent or null: none.
[[nodiscard]] std::expected<std::optional<bool>, std::string> read_optional_bool_field(const JsonValue* value,
                                                                                      std::string_view field);

// Reads an object of text values into a map. Unlike a record, a repeated name is not an error:
// its last value wins.
[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> as_string_map(
    const JsonValue& value);

// The same value as an nlohmann::json; of repeated object keys the last one wins. A tree that
// holds an UnreadableJson has no such value: converting one ends the process.
[[nodiscard]] nlohmann::json to_nlohmann(const JsonValue& value);

}  // namespace korrin_desktop::platform
