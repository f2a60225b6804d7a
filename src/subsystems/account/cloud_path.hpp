#pragma once
// The paths a page may reach through the cloud proxy: the site's call that names the signed-in
// user and its sync API, and nothing that could be read as another path on the way there.
//
//   allowed_cloud_path("/api/v1/sync/files/a.dxf");   // true
//   allowed_cloud_path("/api/v1/sync/a%2Fb");          // false: an encoded slash

#include <string_view>

namespace korrin_desktop::account {

// Every byte lies in 33..126: no blank, tab or control character, nothing outside ASCII.
[[nodiscard]] bool is_visible_ascii(std::string_view text);

// Exactly /api/v1/me, or /api/v1/me?..., or /api/v1/sync/...; without "..", "#", a backslash, an
// encoded dot, slash or backslash (in either case), and of visible ASCII only. The path is taken
// as the page wrote it: nothing is decoded first.
[[nodiscard]] bool allowed_cloud_path(std::string_view path);

}  // namespace korrin_desktop::account
