#pragma once
// A path text split the way the system walks it: empty and "." components do not count, so
// "/p//./a.txt" has the components "p" and "a.txt", the file name "a.txt" and the parent "/p",
// and "/p/" has the file name "p" and the parent "/". Only the text is looked at; nothing is
// asked of the file system, and ".." is a component like any other.
//
//   for (const auto& part : path_components("/home/u/./notes.txt")) walk(part.text);  // home, u, notes.txt
//   path_parent("/home/u/notes.txt")     // "/home/u"
//   path_file_name("/home/u/..")         // none

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace korrin_desktop::platform {

// One component and where it ends in the text, so that the text up to it can be taken.
struct PathComponent {
  std::string_view text;
  std::size_t end = 0;
  bool operator==(const PathComponent&) const = default;
};

// Whether a relative path's leading "." counts as its first component, as the platform's own
// path walk counts it ("./a" has the parent "." and the file name "a").
enum class LeadingDot { drop, keep };

[[nodiscard]] std::vector<PathComponent> path_components(std::string_view path,
                                                         LeadingDot leading_dot = LeadingDot::drop);

// The last component (a leading "." counting), or none when the path ends in "..", is nothing
// but its root, is empty or is "." alone.
[[nodiscard]] std::optional<std::string_view> path_file_name(std::string_view path);
// The path without its last component, up to the end of the component before it ("/" when
// there is none in an absolute path, empty in a relative one); none for the root alone and the
// empty path.
[[nodiscard]] std::optional<std::string_view> path_parent(std::string_view path);

}  // namespace korrin_desktop::platform
