#pragma once
// A command's answer already written as compact JSON text, sent to the page as it is: for
// answers written straight from their data rather than built as a tree and dumped.
//
//   platform::JsonText out{.text = "[1,2]"};
//   reply_record(std::move(request.responder), std::expected<JsonText, std::string>(std::move(out)));

#include <string>
#include <string_view>

namespace korrin_desktop::platform {

struct JsonText {
  std::string text;  // one JSON value, valid UTF-8, as compact_json would write it
};

// Appends `text` (valid UTF-8) as a JSON string, escaped as compact_json escapes it: the quote,
// the backslash, and each control character (\b \f \n \r \t, else \u00xx).
void append_json_string(std::string& out, std::string_view text);

}  // namespace korrin_desktop::platform
