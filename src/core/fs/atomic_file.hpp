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
#include <string>
#include <string_view>

#include "fs/temp_name.hpp"

namespace korrin_desktop::platform {

// Writes `contents` to a new temporary file next to `target` (creating the folder and its
// parents first), makes it durable, renames it over `target` and makes the rename durable. On a
// failure before the rename the temporary file is removed and `target` keeps its old contents.
// Temporary files of `target` that a writer which no longer runs left behind are removed first.
// The file is created readable and writable by its owner only, since the shell's state files
// record what the person allowed and opened.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& target, std::string_view contents);

// The same, with the temporary names taken from `names`.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& target, std::string_view contents, const TempNameSource& names);

// Flushes a folder's entries to disk, so that a rename in it survives a power cut. 0, or the
// error number; a file system that cannot flush a folder (EINVAL), and a folder this process may
// write in but not read, count as done.
[[nodiscard]] int sync_folder(const std::string& folder);

}  // namespace korrin_desktop::platform
