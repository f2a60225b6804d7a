#pragma once
// The value of a header field by its name, ignoring ASCII case as HTTP does: the first field of
// that name, or null when there is none. Works on the server's and client's `HttpHeader` lists
// and on the name/value pairs of an invoke call or a scheme request alike.
//
//   if (const std::string* type = find_header(request.headers(), "Content-Type")) ...

#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.hpp"
#include "net/http_header.hpp"

namespace korrin_desktop::platform {

namespace header_lookup_detail {
inline const std::string& name_of(const HttpHeader& h) { return h.name; }
inline const std::string& value_of(const HttpHeader& h) { return h.value; }
inline const std::string& name_of(const std::pair<std::string, std::string>& h) { return h.first; }
inline const std::string& value_of(const std::pair<std::string, std::string>& h) { return h.second; }
}  // namespace header_lookup_detail

template <class Headers>
[[nodiscard]] const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers)
    if (ascii_equal_ignoring_case(header_lookup_detail::name_of(header), name))
      return &header_lookup_detail::value_of(header);
  return nullptr;
}

}  // namespace korrin_desktop::platform
