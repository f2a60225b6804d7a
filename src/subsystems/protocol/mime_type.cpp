#include "protocol/mime_type.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "base/ascii.hpp"

namespace korrin_desktop::protocol {
namespace {

constexpr std::string_view octet_stream = "application/octet-stream";

constexpr std::array<std::pair<std::string_view, std::string_view>, 29> types{{
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
    {"xml", "application/xml"},
    {"xsd", "application/xml"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    // Fonts, colour profiles and character maps of the PDF viewer: listed so that the choice
    // stays deliberate even though it matches the fallback.
    {"pfb", octet_stream},
    {"icc", octet_stream},
    {"bcmap", octet_stream},
}};

constexpr std::size_t longest_extension = 5;

// The extension of the last path segment, or empty when it has none.
std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::string_view mime_type_for(const std::filesystem::path& file) {
  const auto extension = extension_of(file.native());
  // Every known extension is short ASCII, so a longer one or one with bytes from 0x80 up (which
  // includes every extension that is not valid UTF-8) can never match and needs no decoding.
  if (extension.empty() || extension.size() > longest_extension) return octet_stream;
  std::array<char, longest_extension> lower{};
  for (std::size_t i = 0; i < extension.size(); ++i) lower[i] = platform::ascii_lower(extension[i]);
  const std::string_view key(lower.data(), extension.size());
  for (const auto& [known, type] : types) {
    if (known == key) return type;
  }
  return octet_stream;
}

}  // namespace korrin_desktop::protocol
