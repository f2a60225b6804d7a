/*
 * Splits a path on '/' into views of its text, each with the offset where the component ends;
 * path_file_name and path_parent split with a leading dot kept, then return the last component or
 * the text up to the end of the one before it.
 */
#include "fs/path_components.hpp"

namespace korrin_desktop::platform {

std::vector<PathComponent> path_components(std::string_view path, LeadingDot leading_dot) {
  std::vector<PathComponent> out;
  std::size_t start = 0;
  // The <= lets the piece after a final '/' be read: "/p/" yields the pieces "", "p" and "", and
  // only "p" is kept, with end 2.
  while (start <= path.size()) {
    std::size_t stop = path.find('/', start);
    if (stop == std::string_view::npos) stop = path.size();
    const std::string_view piece = path.substr(start, stop - start);
    const bool kept_dot = leading_dot == LeadingDot::keep && start == 0 && piece == ".";
    if (!piece.empty() && (piece != "." || kept_dot)) out.push_back({piece, stop});
    start = stop + 1;
  }
  return out;
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  const auto parts = path_components(path, LeadingDot::keep);
  if (parts.empty()) return std::nullopt;
  const std::string_view last = parts.back().text;
  if (last == ".." || (last == "." && parts.size() == 1 && !path.starts_with('/'))) return std::nullopt;
  return last;
}

std::optional<std::string_view> path_parent(std::string_view path) {
  const auto parts = path_components(path, LeadingDot::keep);
  if (parts.empty()) return std::nullopt;
  if (parts.size() >= 2) return path.substr(0, parts[parts.size() - 2].end);
  return path.starts_with('/') ? path.substr(0, 1) : path.substr(0, 0);
}

}  // namespace korrin_desktop::platform
