#pragma once
// Maps the path of an app-scheme request to a regular file under the web root, or refuses it.
//
//   resolve_app_path("/opt/app/web", "/");            // "/opt/app/web/index.html"
//   resolve_app_path("/opt/app/web", "/sub");         // "/opt/app/web/sub/index.html" (a folder)
//   resolve_app_path("/opt/app/web", "/a/%2e%2e/b");  // nullopt
//
// The path is percent-decoded once, must be UTF-8, and may hold no "..", backslash, NUL or ":".
// Symlinks under the root are followed wherever they point, because an app folder may link
// assets it shares with others; only the request path itself is kept from climbing out.

#include <filesystem>
#include <optional>
#include <string_view>

namespace korrin_desktop::protocol {

// The file to serve for `request_path` (the URI's path, still percent-encoded), or nullopt when
// the path is refused or names no regular file.
[[nodiscard]] std::optional<std::filesystem::path> resolve_app_path(const std::filesystem::path& root,
                                                                    std::string_view request_path);

}  // namespace korrin_desktop::protocol
