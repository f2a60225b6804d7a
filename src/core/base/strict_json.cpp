#include "base/strict_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <optional>

namespace korrin_desktop::platform {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Builds the tree from nlohmann's SAX events. nlohmann reports errors through parse_error;
// failures of our own (depth, range) are kept in error_ and stop the parse by returning false.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return add(JsonValue{nullptr}); }
  bool boolean(bool v) { return add(JsonValue{v}); }
  bool number_integer(json::number_integer_t v) { return add(JsonValue{std::int64_t{v}}); }
  bool number_unsigned(json::number_unsigned_t v) { return add(JsonValue{std::uint64_t{v}}); }
  bool number_float(json::number_float_t v, const json::string_t& /*text*/) {
    if (!std::isfinite(v)) return fail("number out of range");
    return add(JsonValue{double{v}});
  }
  bool string(json::string_t& v) { return add(JsonValue{std::move(v)}); }
  bool binary(json::binary_t& /*v*/) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t /*size*/) { return open(JsonValue{JsonValue::Object{}}); }
  bool key(json::string_t& name) {
    stack_.back().pending_key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(JsonValue{JsonValue::Array{}}); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& ex) {
    if (!error_) error_ = ex.what();
    return false;
  }

  [[nodiscard]] std::expected<JsonValue, std::string> result() && {
    if (error_) return std::unexpected(*error_);
    if (!root_) return std::unexpected("EOF while parsing a value");
    return std::move(*root_);
  }

 private:
  struct Frame {
    JsonValue value;
    std::string pending_key;
  };

  bool fail(std::string text) {
    if (!error_) error_ = std::move(text);
    return false;
  }

  bool open(JsonValue container) {
    if (stack_.size() >= max_depth_) return fail("recursion limit exceeded");
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool close() {
    JsonValue done = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(done));
  }

  bool add(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (auto* items = std::get_if<JsonValue::Array>(&top.value.data)) {
      items->push_back(std::move(v));
      return true;
    }
    std::get<JsonValue::Object>(top.value.data)
        .emplace_back(std::move(top.pending_key), std::move(v));
    return true;
  }

  std::size_t max_depth_;
  std::vector<Frame> stack_;
  std::optional<JsonValue> root_;
  std::optional<std::string> error_;
};

std::string number_text(double v) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v);
  if (ec != std::errc{}) return "?";
  return std::string(buffer.data(), end);
}

std::string mismatch(const JsonValue& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string out_of_range(const JsonValue& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

template <typename Int, typename Source>
std::expected<Int, std::string> narrowed(const JsonValue& value, Source v,
                                         std::string_view expected) {
  if (!std::in_range<Int>(v)) return std::unexpected(out_of_range(value, expected));
  return static_cast<Int>(v);
}

template <typename Int>
std::expected<Int, std::string> as_integer(const JsonValue& value, std::string_view expected) {
  if (const auto* s = std::get_if<std::int64_t>(&value.data))
    return narrowed<Int>(value, *s, expected);
  if (const auto* u = std::get_if<std::uint64_t>(&value.data))
    return narrowed<Int>(value, *u, expected);
  return std::unexpected(mismatch(value, expected));
}

}  // namespace

std::expected<JsonValue, std::string> parse_strict_json(std::string_view text, std::size_t max_depth) {
  // nlohmann skips a byte-order mark silently; these files are written without one, and a mark
  // means an editor changed the file in a way the shell does not accept.
  if (text.starts_with(kByteOrderMark)) return std::unexpected("a byte-order mark is not allowed");
  // nlohmann stops at a NUL byte as if the text ended there, which would accept anything after
  // it. JSON never holds a raw NUL (not even inside strings), so any NUL makes the text invalid.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected("a NUL byte is not allowed");
  TreeBuilder builder(max_depth);
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                              nlohmann::json::input_format_t::json,
                              /*strict=*/true);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  return std::move(builder).result();
}

std::expected<std::vector<const JsonValue*>, std::string> read_record(
    const JsonValue& value, std::span<const std::string_view> fields,
    std::string_view record_name) {
  std::vector<const JsonValue*> out(fields.size(), nullptr);
  if (const auto* items = value.array()) {
    if (items->size() > fields.size()) {
      return std::unexpected("invalid length " + std::to_string(items->size()) + ", expected " +
                             std::string(record_name) + " with at most " +
                             std::to_string(fields.size()) + " elements");
    }
    for (std::size_t i = 0; i < items->size(); ++i) out[i] = &(*items)[i];
    return out;
  }
  const auto* members = value.object();
  if (members == nullptr) return std::unexpected(mismatch(value, record_name));
  for (const auto& [name, member] : *members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] != name) continue;
      if (out[i] != nullptr) return std::unexpected("duplicate field `" + name + "`");
      out[i] = &member;
      break;
    }
  }
  return out;
}

std::string describe(const JsonValue& value) {
  struct Describer {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool v) const { return v ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(std::int64_t v) const { return "integer `" + std::to_string(v) + "`"; }
    std::string operator()(std::uint64_t v) const { return "integer `" + std::to_string(v) + "`"; }
    std::string operator()(double v) const { return "floating point `" + number_text(v) + "`"; }
    std::string operator()(const std::string& v) const { return "string \"" + v + "\""; }
    std::string operator()(const JsonValue::Array&) const { return "sequence"; }
    std::string operator()(const JsonValue::Object&) const { return "map"; }
  };
  return std::visit(Describer{}, value.data);
}

std::expected<std::string, std::string> as_string(const JsonValue& value) {
  if (const auto* s = std::get_if<std::string>(&value.data)) return *s;
  return std::unexpected(mismatch(value, "a string"));
}

std::expected<bool, std::string> as_bool(const JsonValue& value) {
  if (const auto* b = std::get_if<bool>(&value.data)) return *b;
  return std::unexpected(mismatch(value, "a boolean"));
}

std::expected<std::int64_t, std::string> as_i64(const JsonValue& value) {
  return as_integer<std::int64_t>(value, "i64");
}

std::expected<std::uint64_t, std::string> as_u64(const JsonValue& value) {
  return as_integer<std::uint64_t>(value, "u64");
}

std::expected<std::int32_t, std::string> as_i32(const JsonValue& value) {
  return as_integer<std::int32_t>(value, "i32");
}

std::expected<std::uint32_t, std::string> as_u32(const JsonValue& value) {
  return as_integer<std::uint32_t>(value, "u32");
}

std::expected<double, std::string> as_f64(const JsonValue& value) {
  if (const auto* d = std::get_if<double>(&value.data)) return *d;
  if (const auto* s = std::get_if<std::int64_t>(&value.data)) return static_cast<double>(*s);
  if (const auto* u = std::get_if<std::uint64_t>(&value.data)) return static_cast<double>(*u);
  return std::unexpected(mismatch(value, "f64"));
}

std::expected<std::map<std::string, std::string>, std::string> as_string_map(
    const JsonValue& value) {
  const auto* members = value.object();
  if (members == nullptr) return std::unexpected(mismatch(value, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [name, member] : *members) {
    auto text = as_string(member);
    if (!text) return std::unexpected(text.error());
    out.insert_or_assign(name, std::move(*text));
  }
  return out;
}

nlohmann::json to_nlohmann(const JsonValue& value) {
  struct Converter {
    nlohmann::json operator()(std::nullptr_t) const { return nullptr; }
    nlohmann::json operator()(bool v) const { return v; }
    nlohmann::json operator()(std::int64_t v) const { return v; }
    nlohmann::json operator()(std::uint64_t v) const { return v; }
    nlohmann::json operator()(double v) const { return v; }
    nlohmann::json operator()(const std::string& v) const { return v; }
    nlohmann::json operator()(const JsonValue::Array& items) const {
      auto out = nlohmann::json::array();
      for (const auto& item : items) out.push_back(to_nlohmann(item));
      return out;
    }
    nlohmann::json operator()(const JsonValue::Object& members) const {
      auto out = nlohmann::json::object();
      for (const auto& [name, member] : members) out[name] = to_nlohmann(member);
      return out;
    }
  };
  return std::visit(Converter{}, value.data);
}

}  // namespace korrin_desktop::platform
