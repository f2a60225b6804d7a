/*
 * Checks a path written by a page in three steps. It must start with one of the allowed prefixes.
 * It must then contain no traversal, fragment, backslash or percent-encoded separator. Finally,
 * every byte must be visible ASCII.
 */
#include "account/cloud_path.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/ascii.hpp"

namespace korrin_desktop::account {
namespace {

constexpr std::string_view kMe = "/api/v1/me";
constexpr std::string_view kMeQuery = "/api/v1/me?";
constexpr std::string_view kSync = "/api/v1/sync/";
// Encodings a server might decode into a dot, a slash or a backslash after this check.
constexpr std::array<std::string_view, 3> kEncodedSeparators = {"%2e", "%2f", "%5c"};

}  // namespace

bool is_visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 33 && byte <= 126;
  });
}

bool allowed_cloud_path(std::string_view path) {
  if (path != kMe && !path.starts_with(kMeQuery) && !path.starts_with(kSync)) return false;
  if (path.contains("..") || path.contains('#') || path.contains('\\')) return false;
  // Lower-casing first lets the single lower-case table catch %2F and %2f alike. For example,
  // "/api/v1/sync/a%2Fb" lowers to text containing "%2f" and is refused.
  const std::string lower = platform::ascii_lower(path);
  if (std::ranges::any_of(kEncodedSeparators, [&lower](std::string_view s) { return lower.contains(s); }))
    return false;
  return is_visible_ascii(path);
}

}  // namespace korrin_desktop::account
