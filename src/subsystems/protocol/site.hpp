#pragma once
// What the app scheme serves: the web root and the extra response headers from shell.json.
// One Site is made when the shell starts and is then only read, from any thread, without a lock.
//
//   auto site = std::make_shared<Site>(Site{
//       .root = app_folder / "web",
//       .headers = site_headers(shell_json_headers),  // {{"X-Frame-Options", "DENY"}, ...}
//   });
//   app.state().manage(site);

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "app/scheme_types.hpp"
#include "net/http_header.hpp"

namespace korrin_desktop::protocol {

struct Site {
  std::filesystem::path root;
  // In ascending byte order of the name, one pair per name.
  platform::HeaderList headers;
};

// True when no byte of `value` is a control character other than tab; DEL counts as one.
// Bytes from 0x80 up pass, since HTTP carries them as opaque text.
[[nodiscard]] inline bool is_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// Builds the pair list from the shell.json `headers` map, whose order is already the byte order
// of the names. A pair that no HTTP answer could carry is dropped here, once, so that every
// answer built from the list can still be sent.
[[nodiscard]] inline platform::HeaderList site_headers(const std::map<std::string, std::string>& headers) {
  platform::HeaderList list;
  list.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    if (!platform::is_http_token(name) || !is_header_value(value)) continue;
    list.emplace_back(name, value);
  }
  return list;
}

}  // namespace korrin_desktop::protocol
