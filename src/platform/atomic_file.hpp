#pragma once
// Replaces a small file so that a reader, or the next start after a crash or power loss, sees
// either the old contents or the new, never a mix or a truncated file.
//
//   if (auto done = platform::write_file_atomically(config_dir / "grants.json", text); !done) {
//     log_warning("cannot save grants: " + done.error());
//   }
//
// Errors read like the system's own: "Permission denied (os error 13)".

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace korrin_desktop::platform {

// Writes `contents` to a new temporary file next to `target` (creating the folder and its
// parents first), makes it durable, renames it over `target` and makes the rename durable. On a
// failure before the rename the temporary file is removed and `target` keeps its old contents.
// The file is created readable and writable by its owner only, since the shell's state files
// record what the person allowed and opened.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& target, std::string_view contents);

// Gives the random part of a temporary file's name. Tests substitute a predictable source to
// plant files at the names the writer will try.
using TempNameSource = std::function<std::string()>;

// The same, with the random part of temporary names taken from `names`.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& target, std::string_view contents, const TempNameSource& names);

}  // namespace korrin_desktop::platform
