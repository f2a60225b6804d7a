#pragma once
// Where a path really leads: the grant test compares locations with their symbolic links
// resolved, so that a link inside a granted folder cannot lead a page out of it, while a grant
// made through a link (~/Documents/x, where ~/Documents is itself a link) keeps working.
//
//   auto where = resolve_links("/home/u/proj/link/secret.txt");  // "/srv/outside/secret.txt"
//   bool ok = where && lies_within(*where, "/home/u/proj", true);  // false

#include <optional>
#include <string>
#include <string_view>

namespace korrin_desktop::files {

// The absolute path with every symbolic link among its existing components replaced by what it
// names, recursively, and "." components and doubled "/" dropped; the components from the first
// one that does not exist (or cannot be looked at) on are kept as written. None for a relative
// path, a path holding a NUL byte, a ".." after a component that does not exist, and a loop of
// links (more than 40 in one walk).
[[nodiscard]] std::optional<std::string> resolve_links(std::string_view path);

// resolve_links of `name` (one or more components) inside a folder that resolve_links gave, so
// that many names in one folder cost one walk of the folder.
[[nodiscard]] std::optional<std::string> resolve_links_in(const std::string& resolved_folder, std::string_view name);

// Whether the resolved location equals the resolved grant, or, for a folder grant, lies below it
// ("/" as the boundary). A grant that resolves to the root covers nothing, as a grant of "/"
// itself is never made.
[[nodiscard]] bool lies_within(std::string_view location, std::string_view grant, bool folder);

}  // namespace korrin_desktop::files
