#pragma once
// A C string from GLib, GTK or WebKit that may be null, with what stands in for it then.
//
//   const std::string url = or_default(webkit_uri_request_get_uri(request), "");

namespace korrin_desktop::platform {

[[nodiscard]] constexpr const char* or_default(const char* text, const char* fallback) {
  return text != nullptr ? text : fallback;
}

}  // namespace korrin_desktop::platform
