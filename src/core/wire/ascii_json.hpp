#pragma once
// A JSON text in ASCII alone, for the web process to hand to JavaScriptCore. The engine keeps a
// string whose characters all fit in a byte in 8 bits: it makes one from ASCII bytes with a copy
// and parses it with its 8-bit parser, where one character outside ASCII anywhere in an answer
// turns the whole text into 16-bit characters first, which then take twice the memory and parse
// slower. Outside ASCII a JSON text has characters only inside its strings, where an escape
// stands for the same character, so the value that the page gets is the same.
//
//   is_plain_ascii(R"({"a":1})")             // true: lend the text as it is
//   escape_non_ascii("[\"\xC3\xA9\"]")      // "[\"\\u00e9\"]"
//   escape_non_ascii("[\"\xF0\x9F\x98\x80\"]")  // "[\"\\ud83d\\ude00\"]": a surrogate pair
//
// Header and source use neither GLib nor WebKit: the web-process extension links them too.

#include <optional>
#include <string>
#include <string_view>

namespace korrin_desktop::platform::wire {

// Whether every byte of `text` is ASCII and none is NUL: such a text is its own ASCII form.
[[nodiscard]] bool is_plain_ascii(std::string_view text);

// `json` with each character outside ASCII written as its \u escape (two of them, a surrogate
// pair, above U+FFFF) and every other byte as it stands. None when `json` is not strict UTF-8 or
// holds a NUL: the caller then takes the text its own way, as it would any broken text.
[[nodiscard]] std::optional<std::string> escape_non_ascii(std::string_view json);

}  // namespace korrin_desktop::platform::wire
