#pragma once
// JSON strings written straight into an answer's text, for commands that write their JSON
// themselves (a JsonText reply) instead of building a tree and dumping it.
//
//   std::string out = "{\"name\":";
//   platform::append_json_string(out, name);   // "{\"name\":\"a\\\"b\""

#include <string>
#include <string_view>

namespace korrin_desktop::platform {

// Appends `text` (valid UTF-8) as a JSON string, escaped as compact_json escapes it: the quote,
// the backslash, and each control character (\b \f \n \r \t, else \u00xx).
void append_json_string(std::string& out, std::string_view text);

}  // namespace korrin_desktop::platform
