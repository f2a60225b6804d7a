#include "protocol/app_path.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/percent_decoding.hpp"
#include "base/utf8.hpp"

namespace korrin_desktop::protocol {
namespace {

// Appends the segments of `relative` to `root`. A "." anywhere but first is harmless and
// dropped; a leading "." or any ".." is refused rather than normalised: WebKit removes dot
// segments from every URL it builds, so only a hand-made request still carries them, and
// refusing is the one answer that cannot be steered outside the root.
std::optional<std::filesystem::path> join_segments(const std::filesystem::path& root,
                                                   std::string_view relative) {
  std::filesystem::path path = root;
  bool first = true;
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const auto segment = relative.substr(start, end - start);
    start = end + 1;
    const bool was_first = first;
    first = false;
    if (segment.empty()) continue;
    if (segment == "..") return std::nullopt;
    if (segment == ".") {
      if (was_first) return std::nullopt;
      continue;
    }
    path /= std::string(segment);
  }
  return path;
}

}  // namespace

std::optional<std::filesystem::path> resolve_app_path(const std::filesystem::path& root,
                                                      std::string_view request_path) {
  // A "%" that does not start an escape makes the whole path unusable, because guessing what the
  // page meant could let two spellings reach different files.
  auto decoded = platform::percent_decode_strict(request_path);
  if (!decoded || !platform::is_utf8(*decoded)) return std::nullopt;

  std::string_view relative = *decoded;
  relative.remove_prefix(std::min(relative.find_first_not_of('/'), relative.size()));
  std::string text(relative);
  if (text.empty() || text.back() == '/') text += "index.html";
  if (text.find_first_of(std::string_view("\\\0:", 3)) != std::string::npos) return std::nullopt;

  auto path = join_segments(root, text);
  if (!path) return std::nullopt;

  std::error_code ec;
  if (std::filesystem::is_directory(*path, ec)) *path /= "index.html";
  if (!std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  return path;
}

}  // namespace korrin_desktop::protocol
