/*
 * Writes a string as JSON text. Runs of bytes that need no escape are copied with one append each,
 * and an escape is written only for the quote, the backslash and bytes below 0x20.
 */
#include "app/json_string.hpp"

#include "base/ascii.hpp"

namespace korrin_desktop::platform {

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t plain = 0;  // the start of the run of bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of 0x80 and above pass unchanged, so UTF-8 sequences are copied as they stand.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kLowerHexDigits[c >> 4]);
        out.push_back(kLowerHexDigits[c & 0xf]);
    }
  }
  // Flushes the last run, which for text needing no escape is the whole text.
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

}  // namespace korrin_desktop::platform
