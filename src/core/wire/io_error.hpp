#pragma once
// The texts that file operations give for a system error number, in the shell and in the web
// process alike, so that a page sees one wording wherever the failure happened.
//
//   if (fd < 0) return std::unexpected(platform::io_error_text(errno));
//   // "not_found: No such file or directory (os error 2)"

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace korrin_desktop::platform {

// The text for a path holding a NUL byte. Such a path can pass a test of its text, but the
// system would read it only up to the NUL, so it must never reach a file-system call.
inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";

// The system's description of the error number, a blank and "(os error N)".
[[nodiscard]] inline std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

// os_error_text with the page's code word for the two kinds a page acts on: "not_found: " for
// ENOENT, "permission_denied: " for EACCES and EPERM; any other error has none.
[[nodiscard]] inline std::string io_error_text(int error_number) {
  std::string text = os_error_text(error_number);
  if (error_number == ENOENT) return "not_found: " + text;
  if (error_number == EACCES || error_number == EPERM) return "permission_denied: " + text;
  return text;
}

}  // namespace korrin_desktop::platform
