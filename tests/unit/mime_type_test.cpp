/*
 * Checks mime_type_for, which picks a content type from the extension of a file name. Some text
 * types carry charset=utf-8. Anything unknown or unreadable falls back to
 * application/octet-stream.
 */
#include "protocol/mime_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korrin_desktop::protocol {
namespace {

// The fallback type, also expected for the listed extensions .pfb, .icc and .bcmap.
constexpr std::string_view octet = "application/octet-stream";

struct MimeCase {
  std::string file;
  std::string_view type;
};

TEST(MimeTypeFor, MapsEveryKnownExtension) {
  const MimeCase cases[] = {
      {"a.js", "text/javascript; charset=utf-8"},     {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.cjs", "text/javascript; charset=utf-8"},    {"a.md", "text/plain; charset=utf-8"},
      {"a.txt", "text/plain; charset=utf-8"},         {"a.htm", "text/html; charset=utf-8"},
      {"a.html", "text/html; charset=utf-8"},         {"a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json; charset=utf-8"},  {"a.map", "application/json; charset=utf-8"},
      {"a.svg", "image/svg+xml"},                     {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},                        {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},                         {"a.webp", "image/webp"},
      {"a.ico", "image/x-icon"},                      {"a.ttf", "font/ttf"},
      {"a.otf", "font/otf"},                          {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},                      {"a.wasm", "application/wasm"},
      {"a.xml", "application/xml"},                   {"a.xsd", "application/xml"},
      {"a.pdf", "application/pdf"},                   {"a.zip", "application/zip"},
      {"a.pfb", octet},                               {"a.icc", octet},
      {"a.bcmap", octet},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.file), c.type) << c.file;
}

// The extension is what follows the last dot after the last slash, compared without regard to
// ASCII case. So "style.css.map" maps as JSON, and in "a.b/c.svg" the folder's dot is ignored.
TEST(MimeTypeFor, TakesTheLastDotOfTheLastSegmentIgnoringAsciiCase) {
  const MimeCase cases[] = {
      {"LOGO.PNG", "image/png"},
      {"x.JSON", "application/json; charset=utf-8"},
      {"Font.WoFf2", "font/woff2"},
      {"/srv/web/app.min.js", "text/javascript; charset=utf-8"},
      {"style.css.map", "application/json; charset=utf-8"},
      {"page.js.html", "text/html; charset=utf-8"},
      {"a.b/c.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.file), c.type) << c.file;
}

// A name that starts or ends with a dot has no extension. An extension must match exactly, so a
// trailing space, extra letters, or non-ASCII or invalid bytes give the fallback.
TEST(MimeTypeFor, FallsBackToOctetStreamWithoutAKnownExtension) {
  const std::string cases[] = {
      "data.tar.gz",  // only the last extension counts
      "README",
      ".hidden",      // a leading dot starts a hidden name, not an extension
      ".png",
      "a.b/c",        // the dot belongs to the folder
      "a.b/",
      "file.",
      "..",
      "",
      "a.jsx",
      "a.js ",
      "a.pngg",
      "a.woff22",
      "a.\xC3\xA9",   // non-ASCII extension
      "a.\xFFpng",    // not valid UTF-8
      "a.js\xFF",
  };
  for (const auto& file : cases) EXPECT_EQ(mime_type_for(file), octet) << file;
}

}  // namespace
}  // namespace korrin_desktop::protocol
