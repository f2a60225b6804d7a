#include "base/strict_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <optional>

#include "base/ascii.hpp"
#include "base/fatal.hpp"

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

// Walks one JSON value of a text and hands each token to a sink, checking the syntax as it
// goes: the whole grammar, but of a string only its escapes and control characters, and of a
// number only its digits. What a token means is the sink's matter, so a value that is well-formed
// but cannot be held (1e400, "\ud800") passes. The open containers are kept on the heap, so a
// value nested any depth is walked without recursion.
//
// A sink has open(char bracket), close(), key(token) and scalar(token); tokens are the raw text,
// quotes and escapes included.
class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text) {}

  template <class Sink>
  std::expected<void, std::string> run(Sink& sink) {
    skip_space();
    Want want = Want::value;
    while (want != Want::nothing) {
      auto next = want == Want::value ? value(sink) : want == Want::key ? key(sink) : more(sink);
      if (!next) return std::unexpected(next.error());
      want = *next;
    }
    return {};
  }

 private:
  // What may come next: a value, a member's key, what follows a value, or nothing at all.
  enum class Want { value, key, more, nothing };
  using Step = std::expected<Want, std::string>;

  template <class Sink>
  Step value(Sink& sink) {
    if (at_end()) return error("EOF while parsing a value");
    const char c = text_[at_];
    if (c != '{' && c != '[') {
      const std::size_t start = at_;
      if (!scan_scalar()) return error("expected a value");
      sink.scalar(text_.substr(start, at_ - start));
      return Want::more;
    }
    sink.open(c);
    open_.push_back(c);
    ++at_;
    skip_space();
    if (next_is(closing())) return close(sink);
    return c == '{' ? Want::key : Want::value;
  }

  template <class Sink>
  Step key(Sink& sink) {
    const std::size_t start = at_;
    if (!next_is('"') || !scan_string()) return error("expected a key");
    sink.key(text_.substr(start, at_ - start));
    skip_space();
    if (!next_is(':')) return error("expected ':'");
    ++at_;
    skip_space();
    return Want::value;
  }

  template <class Sink>
  Step more(Sink& sink) {
    skip_space();
    if (open_.empty()) return at_end() ? Step(Want::nothing) : error("trailing characters");
    if (next_is(closing())) return close(sink);
    if (!next_is(',')) return error(at_end() ? "EOF while parsing a container" : "expected ',' or the container's end");
    ++at_;
    skip_space();
    return open_.back() == '{' ? Want::key : Want::value;
  }

  template <class Sink>
  Step close(Sink& sink) {
    ++at_;
    open_.pop_back();
    sink.close();
    return Want::more;
  }

  [[nodiscard]] bool at_end() const { return at_ >= text_.size(); }
  [[nodiscard]] bool next_is(char c) const { return !at_end() && text_[at_] == c; }
  [[nodiscard]] bool next_is_digit() const { return !at_end() && is_ascii_digit(text_[at_]); }
  [[nodiscard]] char closing() const { return open_.back() == '{' ? '}' : ']'; }

  [[nodiscard]] std::unexpected<std::string> error(std::string_view what) const {
    return std::unexpected(std::string(what) + " at byte " + std::to_string(at_));
  }

  void skip_space() {
    while (!at_end() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
  }

  void skip_digits() {
    while (next_is_digit()) ++at_;
  }

  bool scan_scalar() {
    switch (text_[at_]) {
      case '"': return scan_string();
      case 't': return scan_word("true");
      case 'f': return scan_word("false");
      case 'n': return scan_word("null");
      default: return scan_number();
    }
  }

  bool scan_word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool scan_number() {
    if (next_is('-')) ++at_;
    if (next_is('0')) {
      ++at_;
    } else if (next_is_digit()) {
      skip_digits();
    } else {
      return false;
    }
    if (next_is('.')) {
      ++at_;
      if (!next_is_digit()) return false;
      skip_digits();
    }
    if (next_is('e') || next_is('E')) {
      ++at_;
      if (next_is('+') || next_is('-')) ++at_;
      if (!next_is_digit()) return false;
      skip_digits();
    }
    return true;
  }

  // From the opening quote to just past the closing one.
  bool scan_string() {
    constexpr std::string_view kEscaped = "\"\\/bfnrt";
    ++at_;
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_end()) return false;
      const char escape = text_[at_++];
      if (escape != 'u') {
        if (kEscaped.find(escape) == std::string_view::npos) return false;
        continue;
      }
      for (int i = 0; i < 4; ++i, ++at_)
        if (at_end() || !is_ascii_hex(text_[at_])) return false;
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<char> open_;  // the bracket of each open container, innermost last
};

// Builds the tree of a record file from the walker's tokens. Each scalar and key is read by the
// strict parser on its own, so that a value is taken exactly as parse_strict_json takes it, and
// what that parser refuses is kept as an UnreadableJson instead of failing the file.
class RecordBuilder {
 public:
  explicit RecordBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  void open(char bracket) {
    if (skipped_depth_ > 0) {
      ++skipped_depth_;
      return;
    }
    if (stack_.size() >= max_depth_) {
      // Walked to its end all the same, so that its syntax counts, but never built: nothing
      // deeper than the limit may reach the tree's recursive destruction and readers.
      skipped_depth_ = 1;
      return;
    }
    stack_.push_back(Frame{bracket == '[' ? JsonValue{JsonValue::Array{}} : JsonValue{JsonValue::Object{}}, {}, {}});
  }

  void close() {
    if (skipped_depth_ > 0) {
      if (--skipped_depth_ == 0) add(JsonValue{UnreadableJson{"recursion limit exceeded"}});
      return;
    }
    JsonValue done = std::move(stack_.back().value);
    stack_.pop_back();
    add(std::move(done));
  }

  void key(std::string_view token) {
    if (skipped_depth_ > 0) return;
    Frame& top = stack_.back();
    auto name = parse_strict_json(token);
    if (name) {
      top.key = std::get<std::string>(std::move(name->data));
      top.key_problem.reset();
    } else {
      // The member stays, under an empty name, so that a reader that takes every member (a map)
      // still finds it unreadable; a record never has a field of that name.
      top.key.clear();
      top.key_problem = "key: " + name.error();
    }
  }

  void scalar(std::string_view token) {
    if (skipped_depth_ > 0) return;
    auto value = parse_strict_json(token);
    add(value ? std::move(*value) : JsonValue{UnreadableJson{std::move(value.error())}});
  }

  [[nodiscard]] JsonValue result() && { return std::move(root_); }

 private:
  struct Frame {
    JsonValue value;
    std::string key;
    std::optional<std::string> key_problem;
  };

  void add(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (auto* items = std::get_if<JsonValue::Array>(&top.value.data)) {
      items->push_back(std::move(v));
      return;
    }
    if (top.key_problem) v = JsonValue{UnreadableJson{*std::exchange(top.key_problem, std::nullopt)}};
    std::get<JsonValue::Object>(top.value.data).emplace_back(std::move(top.key), std::move(v));
  }

  std::size_t max_depth_;
  std::vector<Frame> stack_;
  JsonValue root_;
  std::size_t skipped_depth_ = 0;  // how deep the walk is inside a container too deep to build
};

// Refusals that any text of these files gets, whichever parser reads it.
std::expected<void, std::string> check_framing(std::string_view text) {
  // nlohmann skips a byte-order mark silently; these files are written without one, and a mark
  // means an editor changed the file in a way the shell does not accept.
  if (text.starts_with(kByteOrderMark)) return std::unexpected("a byte-order mark is not allowed");
  // nlohmann stops at a NUL byte as if the text ended there, which would accept anything after
  // it. JSON never holds a raw NUL (not even inside strings), so any NUL makes the text invalid.
  if (text.find('\0') != std::string_view::npos) return std::unexpected("a NUL byte is not allowed");
  return {};
}

std::string number_text(double v) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v);
  if (ec != std::errc{}) return "?";
  return std::string(buffer.data(), end);
}

std::string mismatch(const JsonValue& value, std::string_view expected) {
  if (const auto* unreadable = value.unreadable()) return unreadable->reason;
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
  if (auto framed = check_framing(text); !framed) return std::unexpected(framed.error());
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

std::expected<JsonValue, std::string> parse_record_json(std::string_view text, std::size_t max_depth) {
  if (auto framed = check_framing(text); !framed) return std::unexpected(framed.error());
  RecordBuilder builder(max_depth);
  if (auto walked = Walker(text).run(builder); !walked) return std::unexpected(walked.error());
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
    std::string operator()(const UnreadableJson& v) const { return v.reason; }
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

std::string field_error(std::string_view field, std::string_view error) {
  return std::string(field) + ": " + std::string(error);
}

std::expected<std::string, std::string> read_string_field(const JsonValue* value, std::string_view field) {
  if (value == nullptr) return std::string{};
  auto text = as_string(*value);
  if (!text) return std::unexpected(field_error(field, text.error()));
  return text;
}

std::expected<bool, std::string> read_bool_field(const JsonValue* value, std::string_view field) {
  if (value == nullptr) return false;
  auto flag = as_bool(*value);
  if (!flag) return std::unexpected(field_error(field, flag.error()));
  return *flag;
}

std::expected<std::optional<bool>, std::string> read_optional_bool_field(const JsonValue* value,
                                                                        std::string_view field) {
  if (value == nullptr || value->is_null()) return std::optional<bool>{};
  auto flag = as_bool(*value);
  if (!flag) return std::unexpected(field_error(field, flag.error()));
  return std::optional<bool>{*flag};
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
    nlohmann::json operator()(const UnreadableJson& v) const {
      // Only record files keep such values, and their readers never convert a tree.
      fatal("an unreadable JSON value cannot be converted: " + v.reason);
    }
  };
  return std::visit(Converter{}, value.data);
}

}  // namespace korrin_desktop::platform
