#pragma once
// The Content-Type the app scheme sends for a file, chosen by the file name's extension alone so
// that the answer never depends on the file's contents.
//
//   mime_type_for("assets/LOGO.PNG");  // "image/png"
//   mime_type_for("data.tar.gz");      // "application/octet-stream"
//   mime_type_for(".hidden");          // "application/octet-stream"

#include <filesystem>
#include <string_view>

namespace korrin_desktop::protocol {

// The extension is the text after the last "." of the last path segment; a name whose only "."
// is its first character has none. Letters are compared without regard to ASCII case. Files
// without a known extension get "application/octet-stream".
[[nodiscard]] std::string_view mime_type_for(const std::filesystem::path& file);

}  // namespace korrin_desktop::protocol
